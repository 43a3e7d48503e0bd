#pragma once
// A TCP relay on loopback that puts distance between a client and a server of the test: what
// arrives on one side is passed on to the other a set time after it arrived, chunk by chunk and
// in order, so every round trip through it costs the two directions' delays (a TLS set-up over
// it several of them). It serves any TCP protocol: a gateway, an HTTP API, a broker.
// Written by hand: no library here relays sockets with a delay.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/ports.h"

namespace velmora::testing {

struct RelayDelays {
  std::chrono::milliseconds to_server{0};  // what the client sends
  std::chrono::milliseconds to_client{0};  // what the server answers
};

class DelayRelay {
 public:
  // Listens on a free loopback port and relays each connection accepted there to `target`
  // ("host:port"), a new connection to the target for each.
  DelayRelay(std::string target, RelayDelays delays) : target_(std::move(target)), delays_(delays) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~DelayRelay() {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::lock_guard lock(mu_);
    for (auto& c : links_) c->Stop();
    links_.clear();
  }

  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // 0 when the relay could not listen.
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far, and of those the ones the target took.
  int accepted() const { return accepted_; }
  int relayed() const { return relayed_; }

 private:
  // One direction of one connection: a reader stamps each chunk with the time it is due, a
  // writer passes it on then. The end of input is passed on as the end of output.
  class Direction {
   public:
    Direction(int from, int to, std::chrono::milliseconds delay)
        : from_(from), to_(to), delay_(delay) {}

    void Start() {
      reader_ = std::thread([this] { Read(); });
      writer_ = std::thread([this] { Write(); });
    }
    void Stop() {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      cv_.notify_all();
    }
    void Join() {
      if (reader_.joinable()) reader_.join();
      if (writer_.joinable()) writer_.join();
    }
    // Both its tasks have ended.
    bool done() const { return finished_ == 2; }

   private:
    using Clock = std::chrono::steady_clock;

    void Read() {
      char buffer[16384];
      for (;;) {
        const ssize_t n = ::recv(from_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
          ended_ = true;
        } else {
          chunks_.emplace_back(Clock::now() + delay_, std::string(buffer, n));
        }
        cv_.notify_all();
        if (n <= 0) break;
      }
      ++finished_;
    }

    void Write() {
      for (;;) {
        std::string chunk;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stopping_ || ended_ || !chunks_.empty(); });
          if (stopping_) break;
          if (chunks_.empty()) break;  // ended, everything passed on
          const Clock::time_point due = chunks_.front().first;
          if (cv_.wait_until(lock, due, [&] { return stopping_.load(); })) break;
          chunk = std::move(chunks_.front().second);
          chunks_.pop_front();
        }
        if (!SendAll(chunk)) {
          // The other side is gone: what still comes from this side has nowhere to go.
          ::shutdown(from_, SHUT_RD);
          break;
        }
      }
      ::shutdown(to_, SHUT_WR);
      ++finished_;
    }

    bool SendAll(const std::string& chunk) {
      std::size_t sent = 0;
      while (sent < chunk.size()) {
        const ssize_t n = ::send(to_, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
      return true;
    }

    const int from_, to_;
    const std::chrono::milliseconds delay_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<Clock::time_point, std::string>> chunks_;
    bool ended_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> finished_{0};
    std::thread reader_, writer_;
  };

  // A client's connection and the relay's own to the target.
  class Link {
   public:
    Link(int client, int server, const RelayDelays& delays)
        : client_(client),
          server_(server),
          up_(client, server, delays.to_server),
          down_(server, client, delays.to_client) {
      up_.Start();
      down_.Start();
    }
    ~Link() { Stop(); }
    bool done() const { return up_.done() && down_.done(); }
    void Stop() {
      if (stopped_.exchange(true)) return;
      up_.Stop();
      down_.Stop();
      ::shutdown(client_, SHUT_RDWR);
      ::shutdown(server_, SHUT_RDWR);
      up_.Join();
      down_.Join();
      ::close(client_);
      ::close(server_);
    }

   private:
    const int client_, server_;
    Direction up_, down_;
    std::atomic<bool> stopped_{false};
  };

  void Accept() {
    while (!stopping_) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ++accepted_;
      const int server = Dial();
      if (server < 0) {
        // The target refuses: so does the relay, by closing at once.
        ::close(client);
        continue;
      }
      ++relayed_;
      std::lock_guard lock(mu_);
      // Connections closed on both sides are let go, so that a client reconnecting all the time
      // does not pile them up.
      links_.remove_if([](const std::unique_ptr<Link>& l) { return l->done(); });
      links_.push_back(std::make_unique<Link>(client, server, delays_));
    }
  }

  int Dial() const {
    const auto colon = target_.rfind(':');
    if (colon == std::string::npos) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target_.substr(0, colon).c_str(), target_.substr(colon + 1).c_str(), &hints,
                      &found) != 0) {
      return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    return fd;
  }

  const std::string target_;
  const RelayDelays delays_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, relayed_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<Link>> links_;
};

}  // namespace velmora::testing
