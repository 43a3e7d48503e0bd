#include "velmora/app/app.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmora-app-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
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

  std::string Out() const { return ReadFile(out_file); }
  std::string Err() const { return ReadFile(err_file); }

  // Waits up to `timeout` for the exit; returns the wait status, or -1 (after killing it).
  int Wait(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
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
  bool AwaitErr(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Forks; the child redirects its output into files in `dir`, changes to `cwd` and runs `body`,
// ending with its result as the exit status.
Child Fork(const TempDir& dir, const std::string& cwd, const std::function<int()>& body) {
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

// Runs the service binary with `args`.
Child Spawn(const TempDir& dir, const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), VELMORA_BINARY);
  return Fork(dir, cwd, [&] {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
  });
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

const std::string kMainFields = "tag=__main__ version=v3.0.34";

TEST(CommandLineTest, HelpVersionAndUsageErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "velmora version v3.0.34\n", ""},
      {{"-v", "-c", "ignored.yaml"}, 0, "velmora version v3.0.34\n", ""},
      {{"--help"}, 0, "更新工作表记录服务", ""},
      {{"-h"}, 0, "-c,--conf TEXT              配置文件(.json,.yaml,.toml)", ""},
      {{}, 1, "", "level=error msg=\"Required flag \\\"conf\\\" not set\" " + kMainFields + "\n"},
      {{"positional"}, 1, "", "msg=\"Required flag \\\"conf\\\" not set\""},
      {{"--bogus", "-c", "x.yaml"},
       1,
       "",
       "level=error msg=\"flag provided but not defined: --bogus\" " + kMainFields},
      {{"-c"}, 1, "", "Incorrect Usage. "},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    Child child = Spawn(dir, dir.path(), c.args);
    EXPECT_EQ(ExitCode(child.Wait()), c.exit_code) << name;
    EXPECT_THAT(child.Out(), HasSubstr(c.out)) << name;
    EXPECT_THAT(child.Err(), HasSubstr(c.err)) << name;
    if (c.exit_code == 0) {
      EXPECT_EQ(child.Err(), "") << name;
    }
  }
  Child help = Spawn(dir, dir.path(), {"--help"});
  help.Wait();
  for (const char* text : {"show help", "print the version", "velmora"}) {
    EXPECT_THAT(help.Out(), HasSubstr(text));
  }
}

TEST(CommandLineTest, ExampleConfigurationStartsAndStopsAtTheUnreachableDatabase) {
  TempDir dir;
  for (const char* example :
       {"examples/config.yaml", "examples/config.json", "examples/config.toml"}) {
    Child child = Spawn(dir, VELMORA_SOURCE_DIR, {"-c", example});
    EXPECT_EQ(ExitCode(child.Wait()), 1) << example;
    const std::string err = child.Err();
    EXPECT_THAT(err,
                HasSubstr("level=info msg=服务启动，运行模式：debug，版本号：v3.0.34，进程号：" +
                          std::to_string(child.pid) + " " + kMainFields + "\n"))
        << example;
    // Nothing listens at the examples' MongoDB address here, so start-up ends at the first
    // connection of the object graph.
    EXPECT_THAT(err, HasSubstr("level=error msg=\"Mongo客户端Ping错误: "));
    EXPECT_THAT(err, HasSubstr("\" " + kMainFields + "\n"));
    EXPECT_EQ(child.Out(), "");
  }
}

TEST(CommandLineTest, BareFileNameIsFoundInTheWorkingDirectory) {
  TempDir dir;
  dir.Write("app.yaml", "runMode: bare\nlog:\n  level: 4\n");
  Child child = Spawn(dir, dir.path(), {"-c", "app.yaml"});
  EXPECT_EQ(ExitCode(child.Wait()), 1);
  EXPECT_THAT(child.Err(), HasSubstr("运行模式：bare，"));
  EXPECT_THAT(child.Err(), Not(HasSubstr("Not Found")));
}

TEST(CommandLineTest, StartUpFailures) {
  TempDir dir;
  dir.Write("level0.yaml", "runMode: quiet\nlog:\n  level: 0\n");
  dir.Write("conflict.yaml",
            "log:\n  level: 4\n  output: file\n  outputFile: logs/a.log\n  maxAge: 5\n"
            "  rotationCount: 2\n");
  dir.Write("tofile.yaml",
            "runMode: filed\nlog:\n  level: 4\n  format: json\n  output: file\n"
            "  outputFile: logs/v.log\n");
  dir.Write("undecodable.yaml", "log:\n  level: high\n");
  dir.Write("printed.json",
            R"({"printConfig": true, "redis": {"password": "s3cret"}, "log": {"level": 4}})");
  struct Case {
    std::string file;
    std::vector<std::string> err_has;
    std::vector<std::string> err_lacks;
    std::string out_has;
  };
  const std::vector<Case> cases = {
      // Level 0 silences the start-up error, but the start-up line comes before the level.
      {"level0.yaml", {"运行模式：quiet"}, {"level=error"}, ""},
      {"conflict.yaml",
       {"level=error msg=\"options MaxAge and RotationCount cannot be both set\" " + kMainFields},
       {},
       ""},
      // The start-up line stays text on standard error; what follows goes to the file.
      {"tofile.yaml", {"level=info msg=服务启动，运行模式：filed"}, {"level=error", "{"}, ""},
      {"undecodable.yaml",
       {" unable to decode into struct:  cannot parse 'Log.Level' as int: \"high\"\n"},
       {"服务启动"},
       ""},
      {"missing.yaml",
       {" Fatal error config file:  Config File \"missing\" Not Found in \"["},
       {"服务启动"},
       ""},
      {"printed.json", {"服务启动"}, {"s3cret"}, "\"Password\": \"******\""},
  };
  for (const auto& c : cases) {
    Child child = Spawn(dir, dir.path(), {"--conf", c.file});
    EXPECT_EQ(ExitCode(child.Wait()), 1) << c.file;
    const std::string err = child.Err();
    for (const auto& s : c.err_has) EXPECT_THAT(err, HasSubstr(s)) << c.file;
    for (const auto& s : c.err_lacks) EXPECT_THAT(err, Not(HasSubstr(s))) << c.file;
    EXPECT_THAT(child.Out(), HasSubstr(c.out_has)) << c.file;
    EXPECT_THAT(child.Out(), Not(HasSubstr("s3cret")));
  }
  const std::string logged = ReadFile(dir.path() + "/logs/v.log");
  // No MongoDB address is configured: the object graph's first constructor refuses it.
  EXPECT_THAT(logged, HasSubstr("\"level\":\"error\",\"msg\":\"创建Mongo客户端错误: "));
  EXPECT_THAT(logged, HasSubstr("\"tag\":\"__main__\""));
  EXPECT_TRUE(fs::is_symlink(dir.path() + "/logs/v.log"));
}

// Runs Main in a child process with a builder that records what the lifecycle calls.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.Write("app.yaml", "runMode: test\nlog:\n  level: 4\n  output: stderr\n");
    events_ = dir_.path() + "/events";
  }

  Child StartMain(std::chrono::milliseconds build_delay = 0ms, std::string build_error = "") {
    return Fork(dir_, dir_.path(), [=, this] {
      auto record = [events = events_](const std::string& what) {
        std::ofstream(events, std::ios::app) << what << "\n";
      };
      ServiceBuilder build = [=](const platform::Context&,
                                 const config::Config& cfg) -> platform::Result<Service> {
        record("build " + cfg.RunMode);
        std::this_thread::sleep_for(build_delay);
        if (!build_error.empty()) return platform::Error(build_error);
        Service s;
        s.start = [=] { record("start"); };
        s.drain = [=] { record("drain"); };
        s.cleanup = [=] { record("cleanup"); };
        return s;
      };
      std::string arg0 = "velmora", arg1 = "-c", arg2 = config_;
      char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
      return Main(3, argv, build);
    });
  }
  bool AwaitEvent(const std::string& event) {
    for (int i = 0; i < 1000; ++i) {
      if (ReadFile(events_).find(event + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir_;
  std::string config_;
  std::string events_;
};

TEST_F(LifecycleTest, HangupIsLoggedAndIgnored) {
  Child child = StartMain();
  ASSERT_TRUE(AwaitEvent("start"));
  ::kill(child.pid, SIGHUP);
  ASSERT_TRUE(child.AwaitErr("msg=\"接收到信号[hangup]\" " + kMainFields));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(ReadFile(events_), "build test\nstart\n");
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(ExitCode(child.Wait()), 0);
}

TEST_F(LifecycleTest, StopSignalsDrainCleanUpAndExitZeroAfterOneSecond) {
  for (auto [sig, name] : std::vector<std::pair<int, std::string>>{
           {SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}}) {
    std::filesystem::remove(events_);
    Child child = StartMain();
    ASSERT_TRUE(AwaitEvent("start")) << name;
    auto sent = std::chrono::steady_clock::now();
    ::kill(child.pid, sig);
    ::kill(child.pid, sig);  // a second signal finds the slot taken or the process stopping
    int status = child.Wait();
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(ExitCode(status), 0) << name;
    EXPECT_GE(took, 1s) << name;
    EXPECT_EQ(ReadFile(events_), "build test\nstart\ndrain\ncleanup\n") << name;
    const std::string err = child.Err();
    auto got = err.find("msg=\"接收到信号[" + name + "]\" " + kMainFields);
    auto exit = err.find("msg=服务退出 " + kMainFields);
    ASSERT_NE(got, std::string::npos) << err;
    ASSERT_NE(exit, std::string::npos) << err;
    EXPECT_LT(got, exit);
  }
}

TEST_F(LifecycleTest, StopSignalDuringStartUpWaitsForTheStartToFinish) {
  Child child = StartMain(500ms);
  ASSERT_TRUE(AwaitEvent("build test"));
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(ExitCode(child.Wait()), 0);
  EXPECT_EQ(ReadFile(events_), "build test\nstart\ndrain\ncleanup\n");
  EXPECT_THAT(child.Err(), HasSubstr("接收到信号[terminated]"));
}

TEST_F(LifecycleTest, FailedStartUpLogsTheErrorUnchangedAndExitsOne) {
  Child child = StartMain(0ms, "创建流程引擎客户端错误: 100% {} %s");
  EXPECT_EQ(ExitCode(child.Wait()), 1);
  EXPECT_EQ(ReadFile(events_), "build test\n");
  EXPECT_THAT(child.Err(),
              HasSubstr("level=error msg=\"创建流程引擎客户端错误: 100% {} %s\" " + kMainFields));
}

TEST(OptionsTest, AppliedInOrder) {
  Options o;
  for (const auto& apply : {SetConfigFile("a.yaml"), SetVersion("v1"), SetConfigFile("b.yaml")}) {
    apply(o);
  }
  EXPECT_EQ(o.ConfigFile, "b.yaml");
  EXPECT_EQ(o.Version, "v1");
  EXPECT_EQ(o.Dir, "");
}

}  // namespace
}  // namespace velmora::app
