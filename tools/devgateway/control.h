#pragma once
// The stand-in's control endpoint, plain HTTP with JSON bodies:
//   POST /jobs     body: a job, an array of jobs or {"jobs": [...]}  →  {"keys": [...]}
//   GET  /jobs     →  [{"key", "type", "state", "worker", "activations", "retries", ...}]
//   GET  /records  →  every record so far, as a JSON array
//   POST /faults   body: {"method": "ActivateJobs", "unavailable": N, "delayMs": M}  →  {}
//                  (also "code", "loseAnswers": N, "lateAnswers": N; see Fault)
//   GET  /tokens   →  {"tokens": {"<access token>": <calls>}, "refused": <calls>}
//                     (DevGateway::TokenCalls)
//   GET  /health   →  {"gateway": "host:port"}

#include <memory>
#include <string>
#include <thread>

#include "tools/devgateway/gateway.h"
#include "tools/http_serving.h"

namespace httplib {
class Server;
}

namespace devgateway {

class ControlServer {
 public:
  explicit ControlServer(DevGateway& gateway);
  ~ControlServer();

  // Listens on host:port (port 0 picks one) in a task of its own.
  Status Start(const std::string& host, int port);
  void Stop();
  int port() const { return port_; }

 private:
  DevGateway& gateway_;
  std::unique_ptr<httplib::Server> server_;
  tools::HttpServing serving_;
  int port_ = 0;
};

// Sends jobs to a running stand-in's control endpoint ("host:port"); returns the keys given.
Result<std::vector<int64_t>> SubmitJobs(const std::string& control, const json::Value& jobs);

}  // namespace devgateway
