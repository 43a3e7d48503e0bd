#pragma once
// A server binary run by a test on a loopback port of its own, for servers that must be told
// their port (redis-server, mosquitto): the port is found with StartOnFreePort, and a start that
// loses the port to another test is tried again on another one.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/wait.h"

extern char** environ;

namespace velmora::testing {

// True when something accepts connections on the loopback port.
inline bool PortAccepts(int port) {
  int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// True when a Redis server on the loopback port answers PING with PONG (not while it still loads
// its data).
inline bool AnswersRedisPing(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  bool pong = false;
  if (::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    pollfd p{fd, POLLIN, 0};
    char reply[8] = {};
    pong = ::poll(&p, 1, 1000) == 1 && ::recv(fd, reply, 5, MSG_WAITALL) == 5 &&
           std::string(reply, 5) == "+PONG";
  }
  ::close(fd);
  return pong;
}

class ServerProcess {
 public:
  // The command line for a port: argv[0] is the binary's path.
  using CommandLine = std::function<std::vector<std::string>(int port)>;
  // Whether the server on the port is ready for the test.
  using Ready = std::function<bool(int port)>;

  ServerProcess() = default;
  ~ServerProcess() { Stop(SIGKILL); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server on a free port and waits until it is ready (by default: accepts
  // connections); false when it never was. Its output goes to `log` (appended).
  bool Start(CommandLine command, std::string log = "/dev/null", Ready ready = PortAccepts) {
    command_ = std::move(command);
    log_ = std::move(log);
    ready_ = std::move(ready);
    port_ = StartOnFreePort([this](int port) { return Run(port); });
    return port_ != 0;
  }

  // Stops it (signal `sig`, then waits for it to end). Safe to call again.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Starts it again on the same port, after Stop.
  bool Restart() { return port_ != 0 && Run(port_); }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

 private:
  bool Run(int port) {
    std::vector<std::string> args = command_(port);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    bool exited = false;
    bool up = WaitUntil([&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
      return exited || ready_(port);
    });
    if (exited || !up) {
      if (!exited) Stop(SIGKILL);
      pid_ = -1;
      return false;
    }
    return true;
  }

  CommandLine command_;
  std::string log_;
  Ready ready_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmora::testing
