#pragma once
// Child processes for tests of whole-process behaviour (exit statuses, signals, what reaches the
// standard streams): a forked function or an executed program with its output in files. Link
// platform_base.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/file.h"

namespace velmora::testing {

// The whole file, empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text.ok() ? std::move(text).value() : std::string();
}

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmora-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` into <dir>/<name> and returns the path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// A child process whose standard output and error go to files.
struct Child {
  pid_t pid = -1;
  std::string out_file;
  std::string err_file;
  long peak_rss_kb = 0;  // after Wait: the most memory the child held

  std::string Out() const { return ReadText(out_file); }
  std::string Err() const { return ReadText(err_file); }

  // Waits up to `timeout` for the exit; returns the wait status, or -1 (after killing it).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    rusage usage{};
    while (std::chrono::steady_clock::now() < deadline) {
      if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
        peak_rss_kb = usage.ru_maxrss;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  bool Running() const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  // Waits until standard error holds `text`.
  bool AwaitErr(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The exit status of a wait status, or -1000 - status when the process did not exit.
inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// Forks; the child redirects its output into files in `dir`, changes to `cwd` (unless empty) and
// runs `body`, ending with its result as the exit status.
inline Child Fork(const TempDir& dir, const std::string& cwd, const std::function<int()>& body) {
  static int n = 0;
  Child c;
  c.out_file = dir.path() + "/out" + std::to_string(++n);
  c.err_file = dir.path() + "/err" + std::to_string(n);
  std::fflush(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    int out = ::open(c.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(c.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
    int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  return c;
}

// Runs the program `args[0]` with the other arguments and the extra environment entries
// ("NAME=value", which may hold dots that a shell could not export).
inline Child Spawn(const TempDir& dir, const std::string& cwd, std::vector<std::string> args,
                   const std::vector<std::string>& env = {}) {
  return Fork(dir, cwd, [&] {
    for (const auto& e : env) {
      auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
  });
}

}  // namespace velmora::testing
