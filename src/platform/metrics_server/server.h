#pragma once
// The metrics listener: prometheus-cpp's pull exposer on the configured address, serving
//   /metrics   the registry of metrics.h and the process collector, in Prometheus' text format
//   /healthz   Health::Live: 200 while every liveness check passes, else 503
//   /readyz    Health::Ready: 200 while every readiness check passes, else 503
// The health endpoints answer with a small JSON body (health.h). The exposer's own web server
// (civetweb) serves all three; the health handlers are registered on it next to the exposer's.
// Any other path, these in another letter case, with more after them or encoded, is answered 404.
// Connections are kept for further requests; slow and idle clients are dropped after a few seconds
// so that they cannot keep the probes from being answered.

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/config/sections.h"
#include "platform/metrics/health.h"

namespace platform::metrics {

class Server {
 public:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  ~Server();  // closes the listener
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" the listener is bound to (the port chosen by the system for port 0).
  const std::string& address() const;
  // The checks the health endpoints answer with; add them as their owners come up.
  const std::shared_ptr<Health>& health() const;
  // Stops listening and waits for the requests being served. Later calls do nothing.
  void Close();

 private:
  std::unique_ptr<State> state_;
};

// A listener and the clean-up function that closes it.
struct OpenedServer {
  std::shared_ptr<Server> server;
  CleanupFunc cleanup;
};

// Opens the listener on `section.Addr` ("host:port" with a numeric host, "[::1]:port" for IPv6;
// port 0 lets the system choose). Errors: "metrics.addr: <reason>" for an address that is not
// host:port, "metrics listener on <addr>: <reason>" when it cannot listen there. On success logs
// "metrics listening on <address>" at info level.
Result<OpenedServer> NewServer(const config::Metrics& section);

}  // namespace platform::metrics
