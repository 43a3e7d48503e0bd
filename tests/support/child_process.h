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
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velmora::testing {

// The whole file, empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text.ok() ? std::move(text).value() : std::string();
}

// A child process whose standard output and error go to files.
struct Child {
  pid_t pid = -1;
  std::string out_file;
  std::string err_file;
  long peak_rss_kb = 0;  // after Wait: the most memory the child held

  std::string Out() const { return ReadText(out_file); }
  std::string Err() const { return ReadText(err_file); }

  // Waits for the exit, at most `cap`; returns the wait status, or -1 (after killing it).
  int Wait(std::chrono::milliseconds cap = kWaitCap) {
    int status = 0;
    rusage usage{};
    if (WaitUntil([&] { return ::wait4(pid, &status, WNOHANG, &usage) == pid; }, cap)) {
      peak_rss_kb = usage.ru_maxrss;
      return status;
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
  bool AwaitErr(const std::string& text) const {
    return WaitUntil([&] { return Err().find(text) != std::string::npos; });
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
    // The MongoDB driver keeps counters in shared memory named after the process id and warns on
    // standard error when a segment of an earlier process with the same id is left over, as
    // happens when many test processes come and go.
    ::setenv("MONGOC_DISABLE_SHM", "1", 1);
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
