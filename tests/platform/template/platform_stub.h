#pragma once
// A local HTTP server answering as the platform's core service, and an API client that reaches
// it. The client is the real api::Client (URL building, headers, resource operations, decoding)
// with its three implementation hooks filled in for the test: a fixed access token, the local
// server as every service's host, and cpp-httplib as transport (the libcurl client reads tokens
// from Redis, which these tests do not need).

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/api/client.h"
#include "support/wait.h"

namespace platform::templates::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string project;  // the x-request-project header
  std::string query;    // the "query" parameter
};

class PlatformStub {
 public:
  PlatformStub() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.get_header_value("x-request-project"),
                       req.get_param_value("query")});
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not started listening yet would leave it listening.
    velmora::testing::WaitUntil([this] { return server_.is_running(); });
  }
  ~PlatformStub() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<SeenRequest> seen_;
};

class StubClient : public api::Client {
 public:
  explicit StubClient(int port) : host_("127.0.0.1:" + std::to_string(port)) {
    config_.Schema = "http";
    config_.Host = host_;
    config_.Timeout = 10;
  }

  const api::Config& config() const override { return config_; }
  Result<api::AuthToken> FindToken(const Context&, const std::string&) override {
    return api::AuthToken{"Bearer", 4102444800, "test-token"};
  }

 protected:
  std::string ServiceHost(api::Service) const override { return host_; }
  const api::Headers& FixedHeaders() const override { return fixed_; }
  Result<api::Response> Transport(const Context&, const api::Request& request) override {
    if (request.method != api::Method::kGet) return Errorf("stub client: only GET is served");
    std::string rest = request.url.substr(request.url.find(host_) + host_.size());
    httplib::Client http("127.0.0.1", std::stoi(host_.substr(host_.find(':') + 1)));
    httplib::Headers headers;
    for (const auto& [k, v] : request.headers) headers.emplace(k, v);
    auto res = http.Get(rest, headers);
    if (!res) return Errorf("stub client: {}", httplib::to_string(res.error()));
    api::Response out;
    out.status = res->status;
    for (const auto& [k, v] : res->headers) out.headers.insert_or_assign(k, v);
    out.body = res->body;
    return out;
  }

 private:
  std::string host_;
  api::Config config_;
  api::Headers fixed_{{"Content-Type", "application/json"}};
};

}  // namespace platform::templates::testing
