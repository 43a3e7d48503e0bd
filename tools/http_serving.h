#pragma once
// The stand-ins' HTTP endpoints run the same way: bound on a host and port (0: any free port),
// served on a thread of their own, stopped and joined once.

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/error.h"

namespace tools {

class HttpServing {
 public:
  HttpServing() = default;
  HttpServing(const HttpServing&) = delete;
  HttpServing& operator=(const HttpServing&) = delete;
  ~HttpServing() { Stop(); }

  // Binds `server` and serves it; returns the port once its listening loop runs. Waiting for the
  // loop matters: httplib stops only a running loop, so a Stop that came before the loop began
  // would be missed and the loop would never end.
  platform::Result<int> Start(httplib::Server& server, const std::string& host, int port) {
    const int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return platform::Errorf("cannot listen on {}:{}", host, port);
    server_ = &server;
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running()) {
      if (std::chrono::steady_clock::now() > until) {
        return platform::Errorf("cannot listen on {}:{}", host, bound);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bound;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
};

}  // namespace tools
