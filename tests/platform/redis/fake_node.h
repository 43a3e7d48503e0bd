#pragma once
// A scripted stand-in for one Redis Cluster node, for answers a real cluster gives only in
// windows a test cannot hit on purpose (CLUSTERDOWN while a replica takes over, TRYAGAIN while a
// slot moves) and for maps that name nodes of the test's choosing. It speaks just enough of the
// protocol: commands as arrays of bulk strings, replies as the raw text the script returns.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

namespace platform::redis::testing {

class FakeNode {
 public:
  // The raw reply to a command, as sent; an empty text closes the connection instead.
  using Script = std::function<std::string(const std::vector<std::string>& args)>;

  explicit FakeNode(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = velmora::testing::Loopback(0);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeNode() { Stop(); }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  // Closes the listener and every connection: the node is gone, as a killed server is.
  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : conns_) ::close(fd);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // How often a command (first two words for CLUSTER, e.g. "CLUSTER SLOTS") was received.
  int Count(const std::string& command) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(command);
    return it == counts_.end() ? 0 : it->second;
  }

  // Reply texts.
  static std::string Ok() { return "+OK\r\n"; }
  static std::string Err(const std::string& text) { return "-" + text + "\r\n"; }
  static std::string Bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
  }
  // CLUSTER SLOTS: every slot served by the node on `master`, with the nodes on `replicas`.
  static std::string AllSlots(int master, const std::vector<int>& replicas = {}) {
    auto node = [](int port) {
      return "*3\r\n" + Bulk("127.0.0.1") + ":" + std::to_string(port) + "\r\n" +
             Bulk("id" + std::to_string(port));
    };
    std::string out = "*1\r\n*" + std::to_string(3 + replicas.size()) + "\r\n:0\r\n:16383\r\n";
    out += node(master);
    for (int r : replicas) out += node(r);
    return out;
  }

 private:
  void Accept() {
    while (!stopped_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string buf;
    auto fill = [&]() {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    auto line = [&](std::string& out) {
      size_t end;
      while ((end = buf.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      out = buf.substr(0, end);
      buf.erase(0, end + 2);
      return true;
    };
    while (true) {
      std::string head;
      if (!line(head) || head.empty() || head[0] != '*') return;
      std::vector<std::string> args(std::stoul(head.substr(1)));
      for (auto& arg : args) {
        std::string len;
        if (!line(len) || len.empty() || len[0] != '$') return;
        size_t n = std::stoul(len.substr(1));
        while (buf.size() < n + 2) {
          if (!fill()) return;
        }
        arg = buf.substr(0, n);
        buf.erase(0, n + 2);
      }
      if (args.empty()) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::string name = args[0] == "CLUSTER" && args.size() > 1 ? "CLUSTER " + args[1] : args[0];
        ++counts_[name];
      }
      std::string reply = script_(args);
      if (reply.empty()) {
        // No reply: the connection ends as a dying server's does (closed in Stop).
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::map<std::string, int> counts_;
};

}  // namespace platform::redis::testing
