#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/cleanup_stack.h"
#include "platform/process/command_line.h"
#include "platform/process/lifecycle.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "support/zone_clock.h"

namespace platform::process {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::Child;
using velmora::testing::ExitCode;
using velmora::testing::Fork;
using velmora::testing::ReadText;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

const std::string kMainFields = "tag=__main__ version=v9.9.9";

// How the program of a test behaves.
struct Behaviour {
  bool hold_build = false;  // the build waits until the test lets it go (LetBuildFinish)
  std::string build_error;
  int log_level = 4;
  // Asks for a fatal stop from another thread once started (a lost broker connection).
  std::string fatal_stop;
  // Asks for a fatal stop while the build is under way.
  std::string fatal_stop_in_build;
};

// Sends `sig` and waits until the signal thread has taken it from the process and queued it.
bool SendAndAwaitTaken(pid_t pid, int sig) {
  ::kill(pid, sig);
  bool taken = velmora::testing::WaitUntil([&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("ShdPnd:", 0) == 0) return line.find_first_not_of("0", 8) == std::string::npos;
    }
    return false;
  });
  // From the signal thread into the queue: a moment after sigwait returned.
  std::this_thread::sleep_for(100ms);
  return taken;
}

// Runs Main in a child process with a program that records what the lifecycle calls.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { events_ = dir_.path() + "/events"; }

  Child StartMain(Behaviour b = {}) {
    return Fork(dir_, dir_.path(), [=, this, go = go_] {
      auto record = [events = events_](const std::string& what) {
        std::ofstream(events, std::ios::app) << what << "\n";
      };
      Program program;
      program.name = "node";
      program.usage = "a flow node";
      program.version = "v9.9.9";
      program.load = [=](const Options& o) {
        record("load " + o.ConfigFile + " " + o.Version);
        Settings s;
        s.RunMode = "test";
        s.Log.Level = b.log_level;
        s.Log.Output = "stderr";
        return s;
      };
      program.build = [=](const Context&) -> Result<Service> {
        record("build");
        if (b.hold_build) velmora::testing::WaitUntil([go] { return std::filesystem::exists(go); });
        if (!b.fatal_stop_in_build.empty()) RequestFatalStop(b.fatal_stop_in_build);
        if (!b.build_error.empty()) return Error(b.build_error);
        Service s;
        s.start = [=] {
          record("start");
          if (!b.fatal_stop.empty()) {
            std::thread([=] { RequestFatalStop(b.fatal_stop); }).detach();
          }
        };
        s.drain = [=] {
          // A job still being handled: the stop waits for it.
          if (!b.fatal_stop.empty()) std::this_thread::sleep_for(300ms);
          record("drain");
        };
        s.cleanup = [=] { record("cleanup"); };
        return s;
      };
      std::string arg0 = "node", arg1 = "-c", arg2 = "app.yaml";
      char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
      return Main(3, argv, program);
    });
  }
  bool AwaitEvent(const std::string& event) {
    return velmora::testing::WaitUntil(
        [&] { return ReadText(events_).find(event + "\n") != std::string::npos; });
  }
  void LetBuildFinish() { std::ofstream(go_) << "go\n"; }

  TempDir dir_;
  std::string events_;
  std::string go_ = dir_.File("go");
};

TEST_F(LifecycleTest, HangupIsLoggedAndIgnored) {
  Child child = StartMain();
  ASSERT_TRUE(AwaitEvent("start"));
  ::kill(child.pid, SIGHUP);
  ASSERT_TRUE(child.AwaitErr("msg=\"接收到信号[hangup]\" " + kMainFields));
  EXPECT_EQ(ReadText(events_), "load app.yaml v9.9.9\nbuild\nstart\n");
  // Still there to take the stop signal, and stopping only once, because of it.
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(ExitCode(child.Wait()), 0);
  EXPECT_THAT(child.Err(), HasSubstr("msg=\"接收到信号[terminated]\" " + kMainFields));
  EXPECT_EQ(ReadText(events_), "load app.yaml v9.9.9\nbuild\nstart\ndrain\ncleanup\n");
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
    EXPECT_EQ(ReadText(events_), "load app.yaml v9.9.9\nbuild\nstart\ndrain\ncleanup\n") << name;
    const std::string err = child.Err();
    EXPECT_THAT(err, HasSubstr("level=info msg=服务启动，运行模式：test，版本号：v9.9.9，进程号：" +
                               std::to_string(child.pid) + " " + kMainFields));
    auto got = err.find("msg=\"接收到信号[" + name + "]\" " + kMainFields);
    auto exit = err.find("msg=服务退出 " + kMainFields);
    ASSERT_NE(got, std::string::npos) << err;
    ASSERT_NE(exit, std::string::npos) << err;
    EXPECT_LT(got, exit);
  }
}

// A fault after which the process must not go on still lets the jobs being handled finish, then
// ends with its fatal line and status 1.
TEST_F(LifecycleTest, FatalStopDrainsThenEndsWithItsLineAndStatusOne) {
  Behaviour b;
  b.fatal_stop = "MQTT Lost错误: connection lost";
  Child child = StartMain(b);
  EXPECT_EQ(ExitCode(child.Wait()), 1);
  EXPECT_EQ(ReadText(events_), "load app.yaml v9.9.9\nbuild\nstart\ndrain\ncleanup\n");
  const std::string err = child.Err();
  EXPECT_THAT(err, HasSubstr("level=fatal msg=\"MQTT Lost错误: connection lost\""));
  EXPECT_THAT(err, Not(HasSubstr("服务退出")));
}

// A signal still waiting to be read (a hangup during start-up) does not swallow a fatal stop
// asked for meanwhile: the broker reports its loss once, and a process that runs on without it
// would never stop.
TEST_F(LifecycleTest, AFatalStopIsNotLostBehindAWaitingSignal) {
  Behaviour b;
  b.hold_build = true;
  b.fatal_stop_in_build = "MQTT Lost错误: connection lost";
  Child child = StartMain(b);
  ASSERT_TRUE(AwaitEvent("build"));
  // The hangup is taken from the process (by the signal thread) before the build goes on.
  ASSERT_TRUE(SendAndAwaitTaken(child.pid, SIGHUP));
  LetBuildFinish();
  EXPECT_EQ(ExitCode(child.Wait()), 1);
  EXPECT_THAT(child.Err(), HasSubstr("level=fatal msg=\"MQTT Lost错误: connection lost\""));
}

// Signals that arrive together, while nothing reads them yet (start-up is under way), are all
// acted on in their order: a hangup before, after or around a stop never hides the stop.
TEST_F(LifecycleTest, AStopSignalIsNeverLostBesideHangups) {
  struct Case {
    std::string name;
    std::vector<int> signals;
  };
  const std::vector<Case> cases = {
      {"hangup then terminate", {SIGHUP, SIGTERM}},
      {"terminate then hangup", {SIGTERM, SIGHUP}},
      {"hangups around an interrupt", {SIGHUP, SIGHUP, SIGINT, SIGHUP, SIGHUP}},
      {"quit twice between hangups", {SIGHUP, SIGQUIT, SIGHUP, SIGQUIT}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(events_);
    std::filesystem::remove(go_);
    Behaviour slow;
    slow.hold_build = true;
    Child child = StartMain(slow);
    ASSERT_TRUE(AwaitEvent("build")) << c.name;
    for (int sig : c.signals) ASSERT_TRUE(SendAndAwaitTaken(child.pid, sig)) << c.name;
    LetBuildFinish();
    EXPECT_EQ(ExitCode(child.Wait()), 0) << c.name;
    EXPECT_EQ(ReadText(events_), "load app.yaml v9.9.9\nbuild\nstart\ndrain\ncleanup\n") << c.name;
    EXPECT_THAT(child.Err(), HasSubstr("msg=服务退出 " + kMainFields)) << c.name;
  }
}

TEST_F(LifecycleTest, StopSignalDuringStartUpWaitsForTheStartToFinish) {
  Behaviour slow;
  slow.hold_build = true;
  Child child = StartMain(slow);
  ASSERT_TRUE(AwaitEvent("build"));
  ::kill(child.pid, SIGTERM);
  LetBuildFinish();
  EXPECT_EQ(ExitCode(child.Wait()), 0);
  EXPECT_EQ(ReadText(events_), "load app.yaml v9.9.9\nbuild\nstart\ndrain\ncleanup\n");
  EXPECT_THAT(child.Err(), HasSubstr("接收到信号[terminated]"));
}

TEST_F(LifecycleTest, FailedStartUpIsReportedUnchangedAndExitsOne) {
  struct Case {
    int log_level;
    std::string err_has;
    std::string err_lacks;
  };
  const std::string message = "创建流程引擎客户端错误: 100% {} %s";
  const std::vector<Case> cases = {
      {4, "level=error msg=\"" + message + "\" " + kMainFields, ""},
      // The configured level drops error lines: the failure goes to standard error all the same,
      // as a plain line.
      {0, " " + message + "\n", "level=error"},
      {1, " " + message + "\n", "level=error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_level);
    std::filesystem::remove(events_);
    Behaviour failing;
    failing.build_error = message;
    failing.log_level = c.log_level;
    Child child = StartMain(failing);
    EXPECT_EQ(ExitCode(child.Wait()), 1);
    EXPECT_EQ(ReadText(events_), "load app.yaml v9.9.9\nbuild\n");
    EXPECT_THAT(child.Err(), HasSubstr(c.err_has));
    if (!c.err_lacks.empty()) {
      EXPECT_THAT(child.Err(), Not(HasSubstr(c.err_lacks)));
    }
    // Reported once, whichever way.
    const std::string err = child.Err();
    EXPECT_EQ(err.find(message), err.rfind(message)) << err;
  }
}

// The zone is named once when nothing names it, and is the zone the system gives without TZ; a TZ
// that is set, even to nothing, stays.
TEST(TimeZoneTest, NamedOnceOnlyWhenUnset) {
  // Put back as it was however the test ends (an assertion below returns early).
  ::velmora::testing::ZoneAndClock zone(std::getenv("TZ"));
  auto set = [&zone](const char* value) { zone.SetZone(value); };
  struct Case {
    const char* given;
    const char* after;
  };
  for (const Case& c :
       {Case{nullptr, ":/etc/localtime"}, Case{"Asia/Shanghai", "Asia/Shanghai"}, Case{"", ""}}) {
    set(c.given);
    ReadTimeZoneOnce();
    ASSERT_NE(std::getenv("TZ"), nullptr) << (c.given ? c.given : "unset");
    EXPECT_STREQ(std::getenv("TZ"), c.after);
  }
  const time_t summer = 1782000000;  // 2026-06-21
  auto local = [&] {
    tzset();
    struct tm tm {};
    localtime_r(&summer, &tm);
    return std::make_pair(tm.tm_gmtoff, std::string(tm.tm_zone));
  };
  set(nullptr);
  auto system_zone = local();
  ReadTimeZoneOnce();
  EXPECT_EQ(local(), system_zone);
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

TEST(CleanupStackTest, RunsNewestFirstOnceEach) {
  std::vector<std::string> ran;
  CleanupStack stack;
  stack.Push([&] { ran.push_back("mongo"); });
  stack.Push(nullptr);
  stack.Push([&] { ran.push_back("redis"); });
  stack.RunAll();
  stack.RunAll();  // nothing is left to run
  EXPECT_EQ(ran, (std::vector<std::string>{"redis", "mongo"}));

  ran.clear();
  stack.Push([&] { ran.push_back("mongo"); });
  stack.Push([&] { ran.push_back("zeebe"); });
  CleanupFunc all = stack.Release();
  stack.RunAll();  // released: the stack holds nothing
  EXPECT_TRUE(ran.empty());
  all();
  EXPECT_EQ(ran, (std::vector<std::string>{"zeebe", "mongo"}));
}

}  // namespace
}  // namespace platform::process
