#pragma once
// Loopback ports for tests. A server of the test's own binds port 0 and reports the port it got
// whenever it can; these helpers cover the rest: a port that refuses connections, and a port for
// a server that can only be told a number (redis-server, mosquitto).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace velmora::testing {

// The loopback address with `port` (0: any free one, when binding).
inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A socket connected to the loopback port, or -1 when nothing accepts there.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback port that refuses connections for as long as the object lives: a socket is bound to
// it but never listens, so no other test can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True when nothing is bound to the loopback port right now.
inline bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// Starts a server that has to be told its port: `start(port)` starts it and returns false when
// it could not bind. The ports tried lie below the kernel's ephemeral range, which neither a bind
// to port 0 nor an outgoing connection ever takes, so only another server started this way can
// race for the same one; then `start` fails and another port is tried. Returns the port the
// server got, or 0.
inline int StartOnFreePort(const std::function<bool(int port)>& start, int attempts = 20) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int from = 10000, to = low > from + 1000 ? low - 1 : from + 20000;
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(from, to);
  for (int i = 0; i < attempts; ++i) {
    int port = pick(rng);
    if (PortFree(port) && start(port)) return port;
  }
  return 0;
}

}  // namespace velmora::testing
