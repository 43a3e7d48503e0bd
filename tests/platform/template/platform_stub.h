#pragma once
// A local HTTP server answering as the platform's core service, and an API client that reaches
// it. The client is the real api::Client (URL building, headers, resource operations, decoding)
// over two parts made for the test: a token store whose Redis holds a fixed access token for every
// project, and cpp-httplib as transport, with the local server as every service's host.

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
#include "platform/api/token_store.h"
#include "platform/http/transport.h"
#include "support/fake_redis.h"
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

// GET requests through cpp-httplib; other methods are refused.
class StubTransport final : public http::Transport {
 public:
  Result<http::Response> Send(const Context&, const http::Request& request) override {
    if (request.method != http::Method::kGet) return Errorf("stub client: only GET is served");
    const std::size_t authority = request.url.find("://") + 3;
    const std::size_t path = request.url.find('/', authority);
    const std::string host = request.url.substr(authority, path - authority);
    httplib::Client http("127.0.0.1", std::stoi(host.substr(host.find(':') + 1)));
    httplib::Headers headers;
    for (const auto& [k, v] : request.headers) headers.emplace(k, v);
    auto res = http.Get(request.url.substr(path), headers);
    if (!res) return Errorf("stub client: {}", httplib::to_string(res.error()));
    http::Response out;
    out.status = res->status;
    for (const auto& [k, v] : res->headers) out.headers.insert_or_assign(k, v);
    out.body = res->body;
    return out;
  }
};

// A Redis whose token hash holds the same token for every project.
class AnyProjectTokens final : public velmora::testing::FakeRedis {
 public:
  Result<std::string> HGet(const Context&, const std::string& key, const std::string&) override {
    if (key != api::kTokenHash) return NotFoundError(std::string(redis::kNil));
    return json::Dump(api::AuthToken{"Bearer", 4102444800, "test-token"}.ToJSON());
  }
};

// The client of the stub listening on `port`.
inline api::Client StubClient(int port) {
  api::Config config;
  config.Schema = "http";
  config.Host = "127.0.0.1:" + std::to_string(port);
  config.Timeout = 10;
  return api::Client(config, std::make_shared<StubTransport>(),
                     std::make_shared<api::TokenStore>(std::make_shared<AnyProjectTokens>()),
                     {{"Content-Type", "application/json"}});
}

}  // namespace platform::templates::testing
