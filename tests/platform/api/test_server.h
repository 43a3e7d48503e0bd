#pragma once
// A local HTTP server for the client tests, on a port of its own choosing: records every request
// as it arrived (raw target included) and answers through a replaceable responder.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace velmora::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // raw path (before "?")
  std::string query;   // raw query (after "?")
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class TestServer {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  TestServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.method = req.method;
      r.target = req.target;
      size_t q = req.target.find('?');
      r.path = req.target.substr(0, q);
      r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      r.headers = req.headers;
      r.body = req.body;
      r.remote_port = req.remote_port;
      Responder respond;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        respond = responder_;
      }
      respond(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not started listening yet would leave it listening.
    WaitUntil([this] { return server_.is_running(); });
  }
  ~TestServer() {
    released_.Notify();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void Respond(Responder r) {
    std::lock_guard<std::mutex> lock(mu_);
    responder_ = std::move(r);
  }
  // Answers every request with this status, body and content type.
  void Respond(int status, std::string body, std::string content_type = "application/json") {
    Respond([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type.c_str());
    });
  }

  // Leaves every request unanswered until Release (or the end of the server), then answers {}.
  // A client that gives up first can only have done so by its own timeout.
  void Stall() {
    Respond([this](const httplib::Request&, httplib::Response& res) {
      released_.WaitForNotification();
      res.set_content("{}", "application/json");
    });
  }
  void Release() { released_.Notify(); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  RecordedRequest last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  Notification released_;
  Responder responder_ = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{}", "application/json");
  };
};

}  // namespace velmora::testing
