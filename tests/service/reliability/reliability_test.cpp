// The service under faults: the platform API refusing and stalling requests, its Redis restarted,
// the gateway answering UNAVAILABLE in bursts, a stop signal under load, and two processes on one
// gateway. Each case reads the gateway stand-in's records to check that every job ended exactly
// once (completed, or failed with a message of a known kind) and that no job was handed to two
// handlers at once. VELMORA_RELIABILITY_LONG=1 runs ten times as many jobs.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "harness/stack.h"
#include "support/redis_cluster.h"
#include "support/server_process.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

int Scale() {
  const char* v = std::getenv("VELMORA_RELIABILITY_LONG");
  return v && *v && std::string(v) != "0" ? 10 : 1;
}

json::Value Settings(const char* text) { return json::Decode(text).value(); }

// The end of a log, for failure messages.
std::string Tail(const std::string& text) {
  return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

// Adds one to the quantity of o1.
json::Value IncrementJob(const std::string& project) {
  json::Value job = Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
      "updateField": [{"id": "qty", "updateValue": {"value": 1}, "change": "增加"}]})"),
                        json::Value::object(), project);
  job["retries"] = 1;
  return job;
}

// Waits until no job of `keys` is waiting or held; false after `timeout`.
bool WaitSettled(const DevGateway& g, const std::vector<int64_t>& keys, milliseconds timeout) {
  return WaitUntil(
      [&] {
        auto states = g.States();
        for (int64_t k : keys) {
          auto it = states.find(k);
          if (it == states.end() || (it->second != "completed" && it->second != "failed")) {
            return false;
          }
        }
        return true;
      },
      timeout);
}

// Checks that every job ended once and was never held twice at once; returns the ledger.
Ledger ExpectEachEndedOnce(const DevGateway& g, const std::vector<int64_t>& keys) {
  Ledger l = ReadLedger(g.Records());
  EXPECT_TRUE(l.overlapping.empty())
      << "job " << l.overlapping.front() << " was handed out again while still held";
  auto states = g.States();
  for (int64_t k : keys) {
    int ends = l.completions[k] + l.final_fails[k];
    EXPECT_EQ(ends, 1) << "job " << k << " ended " << ends << " times; state " << states[k];
    if (states[k] == "completed") {
      EXPECT_EQ(l.completions[k], 1) << k;
    }
    if (states[k] == "failed") {
      EXPECT_EQ(l.final_fails[k], 1) << k;
    }
  }
  return l;
}

class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!ReadServers(servers_, missing)) {
      std::string value;
      VELMORA_REQUIRE_SERVICE(missing.c_str(), value);
    }
    // Database names are short: a number per case, not its name.
    static int cases = 0;
    project_ = "rel" + std::to_string(getpid()) + "_" + std::to_string(++cases);
    dir_ = MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    if (platform_) platform_->Drop(project_);
  }

  // Seeds the project on `redis` and MongoDB and starts the stand-ins.
  void StartStack(const std::string& redis, const std::vector<std::string>& api_flags,
                  const std::vector<std::string>& gateway_flags = {}) {
    platform_ = std::make_unique<Platform>();
    ASSERT_TRUE(platform_->Open(servers_.mongo, {redis}, "single"));
    platform_->StoreToken(project_);
    platform_->SeedTables(project_);
    platform_->SeedRecords(project_);
    ASSERT_TRUE(api_.Start(dir_, servers_.mongo, redis, api_flags)) << ReadFile(dir_ + "/api.err");
    ASSERT_TRUE(gateway_.Start(dir_, gateway_flags)) << ReadFile(dir_ + "/gateway.err");
  }

  // Waits until the gateway stand-in has seen the service's job stream open.
  bool AwaitStream() const {
    return WaitUntil(
        [&] {
          for (const auto& r : gateway_.Records()) {
            if (r.value("event", "") == "stream" && r.value("status", "") == "OK") return true;
          }
          return false;
        },
        kWaitCap);
  }

  Servers servers_;
  std::string project_, dir_;
  std::unique_ptr<Platform> platform_;
  DevApi api_;
  DevGateway gateway_;
};

TEST_F(ReliabilityTest, EveryJobEndsOnceUnderFaultsAndThroughputRecovers) {
  OwnRedis redis;
  ASSERT_TRUE(redis.Start(dir_)) << ReadFile(dir_ + "/redis.out");
  ASSERT_NO_FATAL_FAILURE(StartStack(redis.address(), {"--no-store"}));
  Service worker;
  ASSERT_TRUE(worker.Start(dir_, ConfigFor(servers_, gateway_.gateway(), api_.address(),
                                           redis.address(), /*api_timeout=*/1)));

  const int batches = 8 * Scale(), batch = 50;
  std::vector<int64_t> keys, deterministic;
  int n = 0;
  for (int b = 0; b < batches; ++b) {
    // About one write in ten refused, one stalled past the client's timeout, and bursts of
    // UNAVAILABLE on activation and completion.
    ASSERT_TRUE(api_.AddFault({{"count", batch / 10}, {"status", 503}, {"body", "refused"}}));
    ASSERT_TRUE(
        api_.AddFault({{"count", 1}, {"status", 504}, {"body", "late"}, {"delayMs", 2500}}));
    ASSERT_TRUE(gateway_.Unavailable("ActivateJobs", 4));
    ASSERT_TRUE(gateway_.Unavailable("CompleteJob", 3));
    json::Value jobs = json::Value::array();
    for (int i = 0; i < batch - 1; ++i) jobs.push_back(NumberedJob(project_, ++n));
    jobs.push_back(MissingVariableJob(project_));
    auto got = gateway_.SubmitAll(jobs);
    ASSERT_EQ(got.size(), jobs.size());
    deterministic.push_back(got.back());
    keys.insert(keys.end(), got.begin(), got.end());
    if (b == batches / 2) {
      ASSERT_TRUE(redis.Restart(milliseconds(1500)));
    }
    std::this_thread::sleep_for(milliseconds(300));  // spreads the batches and their faults
  }
  ASSERT_TRUE(WaitSettled(gateway_, keys, milliseconds(180000)))
      << "jobs still unfinished; service log tail:\n"
      << worker.err().substr(worker.err().size() > 4000 ? worker.err().size() - 4000 : 0);
  ASSERT_TRUE(worker.process().running()) << worker.err();

  // The faults are over: the next jobs all complete.
  ASSERT_TRUE(api_.ClearFaults());
  json::Value calm = json::Value::array();
  for (int i = 0; i < 200 * Scale(); ++i) calm.push_back(NumberedJob(project_, ++n, 1));
  auto t0 = Clock::now();
  auto calm_keys = gateway_.SubmitAll(calm);
  ASSERT_EQ(calm_keys.size(), calm.size());
  ASSERT_TRUE(WaitSettled(gateway_, calm_keys, milliseconds(120000)));
  double calm_seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<int64_t> all = keys;
  all.insert(all.end(), calm_keys.begin(), calm_keys.end());
  Ledger l = ExpectEachEndedOnce(gateway_, all);
  auto states = gateway_.States();
  const std::set<int64_t> fixed(deterministic.begin(), deterministic.end());
  // A fault ends a job only as a failed write, a failed completion call, a failed lookup or a
  // failed look at the applied-once record.
  const std::vector<std::string> kinds = {"处理结果错误,", "发请求错误,", "变量替换错误,",
                                          "查询任务执行记录错误,"};
  std::map<std::string, int> messages;
  int completed = 0, failed = 0;
  for (int64_t k : keys) {
    if (states[k] == "completed") {
      ++completed;
      EXPECT_FALSE(fixed.count(k)) << "a job with an unknown variable completed";
      continue;
    }
    ++failed;
    const std::string& m = l.last_fail_message[k];
    messages[m]++;
    if (fixed.count(k)) {
      EXPECT_EQ(m, kMissingVariable);
      continue;
    }
    bool known = false;
    for (const auto& p : kinds) known = known || m.rfind(p, 0) == 0;
    EXPECT_TRUE(known) << "job " << k << " failed with \"" << m << "\"";
  }
  // Every attempt that failed on the way (and was tried again) failed with a message of a known
  // kind too, and the faults did reach the jobs.
  std::map<std::string, int> attempts;
  for (const auto& r : gateway_.Records()) {
    if (r.value("event", "") != "fail" || r.value("status", "") != "OK") continue;
    if (fixed.count(r.value("jobKey", int64_t{0}))) continue;
    std::string m = r.value("errorMessage", "");
    bool known = false;
    for (const auto& p : kinds) known = known || m.rfind(p, 0) == 0;
    EXPECT_TRUE(known) << "an attempt failed with \"" << m << "\"";
    attempts[m.substr(0, 120)]++;
  }
  EXPECT_FALSE(attempts.empty()) << "no fault reached a job";
  for (int64_t k : calm_keys) {
    EXPECT_EQ(states[k], "completed") << k << ": " << l.last_fail_message[k];
  }
  EXPECT_TRUE(worker.process().running()) << worker.err();
  std::printf("faulty phase: %zu jobs, %d completed, %d failed, 0 lost; %d late answers refused\n",
              keys.size(), completed, failed, l.refused_answers);
  for (const auto& [m, c] : messages) std::printf("  %5d × %s\n", c, m.c_str());
  std::printf("failed attempts tried again:\n");
  for (const auto& [m, c] : attempts) std::printf("  %5d × %s\n", c, m.c_str());
  std::printf("calm phase: %zu jobs in %.2f s (%.0f jobs/s)\n", calm_keys.size(), calm_seconds,
              calm_keys.size() / calm_seconds);
  worker.process().Signal(SIGTERM);
  EXPECT_EQ(worker.process().Wait(kWaitCap), 0) << worker.err();
}

// The MQTT connection lost while jobs are mid-way (the platform answering slowly): the process
// takes no new job, lets the running ones finish (each write is followed by its completion), then
// ends with status 1 and the fatal line.
TEST_F(ReliabilityTest, ALostBrokerConnectionLetsRunningJobsFinishThenEndsWithStatusOne) {
  std::string mosquitto;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MOSQUITTO_BIN", mosquitto);
  velmora::testing::ServerProcess broker;
  ASSERT_TRUE(broker.Start([&](int port) {
    const std::string conf = dir_ + "/mosquitto.conf";
    const passwd* pw = ::getpwuid(::geteuid());
    std::ofstream(conf) << "user " << (pw ? pw->pw_name : "root") << "\n"
                        << "listener " << port << " 127.0.0.1\n"
                        << "allow_anonymous true\npersistence false\nlog_dest none\n";
    return std::vector<std::string>{mosquitto, "-c", conf};
  }));
  ASSERT_NO_FATAL_FAILURE(StartStack(servers_.redis, {"--delay-ms", "400"}));
  ServiceConfig config = ConfigFor(servers_, gateway_.gateway(), api_.address(), servers_.redis);
  config.mq_host = "127.0.0.1";
  config.mq_port = broker.port();
  config.mq_user.clear();
  config.mq_password.clear();
  Service worker;
  ASSERT_TRUE(worker.Start(dir_, config));
  const double qty_before = platform_->Orders(project_)["o1"]["qty"].get<double>();
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 40; ++i) jobs.push_back(IncrementJob(project_));
  auto keys = gateway_.SubmitAll(jobs);
  ASSERT_EQ(keys.size(), jobs.size());
  // The first write has been answered: the other handlers are inside theirs.
  ASSERT_TRUE(WaitUntil([&] { return !api_.Requests().empty(); }, kWaitCap));
  broker.Stop(SIGKILL);

  EXPECT_EQ(worker.Wait(kWaitCap), 1) << worker.err();
  EXPECT_THAT(worker.err(), ::testing::HasSubstr("MQTT Lost错误: "));
  Ledger l = ReadLedger(gateway_.Records());
  int completed = 0;
  for (const auto& [k, c] : l.completions) completed += c;
  EXPECT_TRUE(l.final_fails.empty()) << l.last_fail_message.begin()->second;
  const double qty_after = platform_->Orders(project_)["o1"]["qty"].get<double>();
  EXPECT_EQ(qty_after - qty_before, completed) << "a write without its completion";
  EXPECT_LT(completed, static_cast<int>(keys.size())) << "jobs were still taken after the loss";
  std::printf("broker lost: %d of %zu jobs completed (writes %g), exit status 1\n", completed,
              keys.size(), qty_after - qty_before);
}

// What one fault did to a phase of increment jobs.
struct PhaseFigures {
  std::string fault;
  int jobs = 0, completed = 0, failed = 0;
  int commands_retried = 0;   // commands refused or whose answer was lost, then sent again
  int attempts_failed = 0;    // hand-outs failed with retries left (handed out again)
  int repeats = 0;            // hand-outs completed from the applied-once record
  double double_applied = 0;  // increments stored beyond one per completed job
};

class FaultSuiteTest : public ReliabilityTest {
 protected:
  // The gateway stand-in hands a job out again seconds after its holder went silent.
  static constexpr int kJobTimeoutCapMs = 4000;

  void SetUp() override {
    ReliabilityTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(redis_.Start(dir_)) << ReadFile(dir_ + "/redis.out");
    platform_ = std::make_unique<Platform>();
    ASSERT_TRUE(platform_->Open(servers_.mongo, {redis_.address()}, "single"));
    platform_->StoreToken(project_);
    platform_->SeedTables(project_);
    platform_->SeedRecords(project_);
    ASSERT_TRUE(api_.Start(dir_, servers_.mongo, redis_.address(), {}))
        << ReadFile(dir_ + "/api.err");
    ASSERT_TRUE(gateway_.Start(dir_, {"--max-job-timeout-ms", std::to_string(kJobTimeoutCapMs)}))
        << ReadFile(dir_ + "/gateway.err");
    config_ = ConfigFor(servers_, gateway_.gateway(), api_.address(), redis_.address());
    config_.log_level = 4;  // the line of a recognised repeat is an info line
    ASSERT_TRUE(StartWorker());
  }
  void TearDown() override {
    for (auto& w : workers_) {
      if (w->running()) w->Signal(SIGKILL);
    }
    ReliabilityTest::TearDown();
  }

  bool StartWorker() {
    workers_.push_back(std::make_unique<Service>());
    return workers_.back()->Start(dir_, config_, "w" + std::to_string(workers_.size()));
  }
  Service& worker() { return *workers_.back(); }

  double Quantity() { return platform_->Orders(project_)["o1"]["qty"].get<double>(); }

  // Recognised repeats over every process so far.
  int Repeats() const {
    int n = 0;
    for (const auto& w : workers_) {
      const std::string err = w->err();
      for (size_t at = err.find("的更新已执行过"); at != std::string::npos;
           at = err.find("的更新已执行过", at + 1)) {
        ++n;
      }
    }
    return n;
  }

  // Submits `count` increment jobs, runs `during` while they are under way, waits for every one
  // to end and returns what happened.
  PhaseFigures Phase(const std::string& fault, int count, const std::function<void()>& during) {
    PhaseFigures f;
    f.fault = fault;
    const double qty_before = Quantity();
    const size_t records_before = gateway_.Records().size();
    const int repeats_before = Repeats();
    json::Value jobs = json::Value::array();
    for (int i = 0; i < count; ++i) {
      json::Value job = IncrementJob(project_);
      job["retries"] = 3;
      jobs.push_back(std::move(job));
    }
    std::vector<int64_t> keys = gateway_.SubmitAll(jobs);
    EXPECT_EQ(keys.size(), jobs.size());
    f.jobs = static_cast<int>(keys.size());
    during();
    EXPECT_TRUE(WaitSettled(gateway_, keys, milliseconds(180000)))
        << fault << ": jobs still unfinished; log tail:\n"
        << Tail(worker().err());
    Ledger l = ExpectEachEndedOnce(gateway_, keys);
    auto states = gateway_.States();
    for (int64_t k : keys) {
      if (states[k] == "completed") ++f.completed;
      if (states[k] == "failed") {
        ++f.failed;
        ADD_FAILURE() << fault << ": job " << k << " failed for good: " << l.last_fail_message[k];
      }
    }
    auto records = gateway_.Records();
    for (size_t i = records_before; i < records.size(); ++i) {
      const json::Value& r = records[i];
      const std::string event = r.value("event", "");
      if (event != "complete" && event != "fail") continue;
      const std::string status = r.value("status", "");
      if (event == "fail" && status == "OK" && r.value("retries", 0) > 0) ++f.attempts_failed;
      if (status == "UNAVAILABLE" || status == "RESOURCE_EXHAUSTED" ||
          r.value("answerLost", false)) {
        ++f.commands_retried;
      }
    }
    f.repeats = Repeats() - repeats_before;
    f.double_applied = Quantity() - qty_before - f.completed;
    return f;
  }

  static void Print(const std::vector<PhaseFigures>& phases) {
    std::printf("%-40s %5s %9s %6s %9s %8s %8s %14s\n", "fault", "jobs", "completed", "failed",
                "attempts", "retried", "repeats", "double-applied");
    for (const auto& f : phases) {
      std::printf("%-40s %5d %9d %6d %9d %8d %8d %14g\n", f.fault.c_str(), f.jobs, f.completed,
                  f.failed, f.attempts_failed, f.commands_retried, f.repeats, f.double_applied);
    }
  }

  OwnRedis redis_;
  ServiceConfig config_;
  std::vector<std::unique_ptr<Service>> workers_;
};

// Commands refused in bursts (both codes the engine uses for "not now"), commands carried out
// whose answers were lost, and a Redis outage shorter than the failures' retry back-off: every
// job completes once and its increment is stored once.
TEST_F(FaultSuiteTest, CommandFaultsAndAnOutageNeitherApplyTwiceNorBurnRetries) {
  const int n = 60 * Scale();
  std::vector<PhaseFigures> phases;
  struct CommandFault {
    const char* name;
    std::function<bool(const DevGateway&)> inject;
  };
  const CommandFault faults[] = {
      {"CompleteJob refused: UNAVAILABLE",
       [&](const DevGateway& g) { return g.Refuse("CompleteJob", n / 2, "UNAVAILABLE"); }},
      {"CompleteJob refused: RESOURCE_EXHAUSTED",
       [&](const DevGateway& g) { return g.Refuse("CompleteJob", n / 2, "RESOURCE_EXHAUSTED"); }},
      {"CompleteJob answers lost",
       [&](const DevGateway& g) { return g.LoseAnswers("CompleteJob", n / 4); }},
  };
  for (const auto& fault : faults) {
    ASSERT_TRUE(fault.inject(gateway_)) << fault.name;
    phases.push_back(Phase(fault.name, n, [] {}));
  }
  // Redis away for three seconds as the jobs arrive: the failures ask for the default back-off of
  // five seconds, so each job has its retries left when Redis is back.
  phases.push_back(
      Phase("Redis down for 3 s", 2 * n, [&] { ASSERT_TRUE(redis_.Restart(milliseconds(3000))); }));
  Print(phases);
  for (const auto& f : phases) {
    EXPECT_EQ(f.completed, f.jobs) << f.fault;
    EXPECT_EQ(f.double_applied, 0) << f.fault;
    if (f.fault.rfind("CompleteJob", 0) == 0) {
      EXPECT_GT(f.commands_retried, 0) << f.fault << ": the fault reached no command";
    } else {
      EXPECT_GT(f.attempts_failed, 0) << f.fault << ": the outage reached no job";
    }
  }
  // A lost answer means the engine has the completion: the command sent again is refused as
  // unknown, and the job still ended once (checked per phase).
  EXPECT_TRUE(worker().running()) << Tail(worker().err());
}

// The service killed (SIGKILL) at random moments under load and started again, while the stand-in
// hands the jobs of the dead process out again after its job time-out: every job completes once;
// an increment is stored twice only when the kill fell between a write's answer and the store of
// its record, which no worker can close, and those are counted.
TEST_F(FaultSuiteTest, KillsAtRandomMomentsLoseNoJobAndRepeatOnlyInTheWindow) {
  const int kills = 4 * Scale();
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(20, 400);
  int killed = 0;
  auto completions = [&] { return ReadLedger(gateway_.Records()).completions.size(); };
  auto open_jobs = [&] {
    int open = 0;
    for (const auto& [key, state] : gateway_.States()) {
      open += state != "completed" && state != "failed";
    }
    return open;
  };
  PhaseFigures f = Phase("SIGKILL and restart", 300 * Scale(), [&] {
    for (int i = 0; i < kills && open_jobs() > 0; ++i) {
      std::this_thread::sleep_for(milliseconds(pause_ms(rng)));  // a random moment, on purpose
      worker().Signal(SIGKILL);
      ASSERT_TRUE(worker().Wait(kWaitCap).has_value());
      ++killed;
      const size_t done = completions();
      ASSERT_TRUE(StartWorker()) << Tail(worker().err());
      // The next kill comes once the new process has completed a job (or none is left).
      ASSERT_TRUE(WaitUntil([&] { return completions() > done || open_jobs() == 0; }, kWaitCap));
    }
  });
  Print({f});
  std::printf("kills: %d; increments stored twice: %g\n", killed, f.double_applied);
  EXPECT_EQ(f.completed, f.jobs);
  EXPECT_GE(f.double_applied, 0) << "an increment of a completed job is missing";
  // At most the jobs running at the moment of a kill (four handlers) can be inside the window.
  EXPECT_LE(f.double_applied, 4 * killed);
  // Signals are the service's own once it has said that it started.
  ASSERT_TRUE(worker().WaitErr("服务启动", kWaitCap));
  worker().Signal(SIGTERM);
  EXPECT_EQ(worker().Wait(kWaitCap), 0) << Tail(worker().err());
}

// A backlog on the job stream with a slow platform and a short job timeout: jobs wait in the
// worker until little of their activation is left. A job is started only with the time its write
// needs; the others are left to the engine, which hands them out again after their timeout. A job
// started with too little time had its PATCH cut off after the platform applied it, was failed and
// applied again: every increment must count exactly once.
TEST_F(ReliabilityTest, AStreamBacklogAppliesEveryIncrementOnceWithASlowPlatform) {
  ASSERT_NO_FATAL_FAILURE(
      StartStack(servers_.redis, {"--delay-ms", "100"}, {"--max-job-timeout-ms", "4000"}));
  ServiceConfig config = ConfigFor(servers_, gateway_.gateway(), api_.address(), servers_.redis);
  config.zeebe_extra = "  streamEnabled: true\n";
  Service worker;
  ASSERT_TRUE(worker.Start(dir_, config));
  ASSERT_TRUE(AwaitStream()) << worker.err();
  const double qty_before = platform_->Orders(project_)["o1"]["qty"].get<double>();
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 200 * Scale(); ++i) {
    json::Value job = IncrementJob(project_);
    job["retries"] = 3;  // a job failed after its write would be applied again
    jobs.push_back(std::move(job));
  }
  auto keys = gateway_.SubmitAll(jobs);
  ASSERT_EQ(keys.size(), jobs.size());
  ASSERT_TRUE(WaitSettled(gateway_, keys, std::chrono::minutes(5))) << Tail(worker.err());
  Ledger l = ExpectEachEndedOnce(gateway_, keys);
  EXPECT_TRUE(l.last_fail_message.empty())
      << "a job failed: " << l.last_fail_message.begin()->second;
  const double qty_after = platform_->Orders(project_)["o1"]["qty"].get<double>();
  EXPECT_EQ(qty_after, qty_before + static_cast<double>(keys.size()));
  // Jobs were left to the engine, and said so in a few summary lines, not one line each.
  const std::string err = worker.err();
  std::size_t lines = 0;
  for (std::size_t at = err.find("任务剩余时间不足以完成写入"); at != std::string::npos;
       at = err.find("任务剩余时间不足以完成写入", at + 1)) {
    ++lines;
  }
  EXPECT_GT(lines, 0u) << "no job had to wait: the case shows nothing";
  std::size_t handed_out = 0;
  for (const auto& r : gateway_.Records()) {
    if (r.value("event", "") == "activated") handed_out += r["jobs"].size();
  }
  EXPECT_LT(lines, handed_out - keys.size()) << "a line for each job left";
  std::printf("stream backlog: %zu jobs, %zu hand-outs, %zu summary lines, quantity %g → %g\n",
              keys.size(), handed_out, lines, qty_before, qty_after);
  EXPECT_EQ(worker.Stop(kWaitCap), 0);
}

// Outcomes that match what happened. A completion that reached the engine but whose answer came
// after the job's deadline is sent again late and answered NOT_FOUND: the engine took the first,
// so the job counts as completed and its record is deleted. A write answered with success but a
// body past api.maxResponseBytes took effect: the job completes, and its increment counts once.
TEST_F(ReliabilityTest, LateAnswersAndOversizedSuccessesCountAsWhatHappened) {
  ASSERT_NO_FATAL_FAILURE(StartStack(servers_.redis, {}, {"--max-job-timeout-ms", "3000"}));
  ServiceConfig config = ConfigFor(servers_, gateway_.gateway(), api_.address(), servers_.redis);
  config.log_level = 4;
  config.api_extra = "  maxResponseBytes: 4096\n";
  Service worker;
  ASSERT_TRUE(worker.Start(dir_, config));
  ASSERT_TRUE(worker.WaitErr("服务启动", kWaitCap));

  // The completion is carried out at once and answered after the job's 2.7 s.
  ASSERT_TRUE(gateway_.LateAnswers("CompleteJob", 1, 4000));
  const double qty_before = platform_->Orders(project_)["o1"]["qty"].get<double>();
  json::Value job = IncrementJob(project_);
  job["retries"] = 3;
  const int64_t late = gateway_.Submit(job);
  json::Value outcome = gateway_.WaitOutcome(late, kWaitCap);
  ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;
  ASSERT_TRUE(worker.WaitErr("的完成命令重发后引擎已无此任务", kWaitCap)) << Tail(worker.err());
  EXPECT_THAT(worker.err(), Not(HasSubstr("] 发请求错误"))) << Tail(worker.err());
  const std::string record_key = "updateExTableRecord/applied/" + std::to_string(late);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto n = platform_->redis().Exists(platform::Context::Background(), {record_key});
        return n.ok() && *n == 0;
      },
      kWaitCap))
      << "the record of a completed job is deleted";
  ASSERT_TRUE(gateway_.Unavailable("CompleteJob", 0, 0));  // answers at once again

  // A PATCH applied and answered 200 with 100 000 bytes, over the 4096 the service reads.
  ASSERT_TRUE(api_.AddFault({{"path", "ext/ext/many"},
                             {"method", "PATCH"},
                             {"status", 200},
                             {"bodyBytes", 100000},
                             {"apply", true},
                             {"count", 1}}));
  const int64_t big = gateway_.Submit(job);
  outcome = gateway_.WaitOutcome(big, kWaitCap);
  EXPECT_EQ(outcome.value("event", ""), "complete") << outcome << Tail(worker.err());
  EXPECT_THAT(worker.err(), HasSubstr("the write succeeded; its answer is larger than the limit "
                                      "of 4096 bytes (api.maxResponseBytes) and was not read"));
  EXPECT_EQ(platform_->Orders(project_)["o1"]["qty"].get<double>(), qty_before + 2)
      << "each increment counted once";
  const Ledger l = ReadLedger(gateway_.Records());
  EXPECT_EQ(l.completions.at(late), 1);
  EXPECT_EQ(l.completions.at(big), 1);
  EXPECT_TRUE(l.last_fail_message.empty())
      << "a job failed: " << l.last_fail_message.begin()->second;
  EXPECT_EQ(worker.Stop(kWaitCap), 0);
}

// Polling only, and with the job stream open beside it (zeebe.streamEnabled): the stop closes the
// stream first, then lets the running jobs finish.
class StopUnderLoadTest : public ReliabilityTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopUnderLoadTest, RunningJobsFinishAndNoIncrementIsAppliedTwice) {
  const bool stream = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartStack(servers_.redis, {"--delay-ms", "5"}));
  Service worker;
  ServiceConfig config = ConfigFor(servers_, gateway_.gateway(), api_.address(), servers_.redis);
  if (stream) config.zeebe_extra = "  streamEnabled: true\n";
  ASSERT_TRUE(worker.Start(dir_, config));
  const double qty_before = platform_->Orders(project_)["o1"]["qty"].get<double>();
  if (stream) {
    // The jobs go down the stream only once it is open.
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& r : gateway_.Records()) {
            if (r.value("event", "") == "stream" && r.value("status", "") == "OK") return true;
          }
          return false;
        },
        kWaitCap))
        << worker.err();
  }
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 300 * Scale(); ++i) jobs.push_back(IncrementJob(project_));
  auto keys = gateway_.SubmitAll(jobs);
  ASSERT_EQ(keys.size(), jobs.size());
  // Stop once a good part has finished, while the handlers are busy.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadLedger(gateway_.Records()).completions.size() >= 60; }, kWaitCap));
  worker.process().Signal(SIGTERM);
  EXPECT_EQ(worker.process().Wait(kWaitCap), 0) << worker.err();
  // The stand-in sees the stream's end on its own time.
  auto ended = [&] {
    for (const auto& r : gateway_.Records()) {
      if (r.value("event", "") == "streamEnd") return true;
    }
    return false;
  };
  if (stream) {
    EXPECT_TRUE(WaitUntil(ended, kWaitCap));
  }

  const auto records = gateway_.Records();
  Ledger l = ReadLedger(records);
  EXPECT_TRUE(l.overlapping.empty());
  EXPECT_TRUE(l.final_fails.empty()) << "a job failed: " << l.last_fail_message.begin()->second;
  int completed = 0;
  for (const auto& [k, c] : l.completions) {
    EXPECT_EQ(c, 1) << k;
    completed += c;
  }
  EXPECT_LT(completed, static_cast<int>(keys.size())) << "the signal came after the last job";
  const double qty_after = platform_->Orders(project_)["o1"]["qty"].get<double>();
  EXPECT_EQ(qty_after, qty_before + completed)
      << "each completed job adds one exactly once; a job stopped half-way would not match";
  // Which road the jobs came by, and that the stream was closed (the order of the closing and
  // the drain is the worker's unit test's).
  std::size_t streamed = 0, stream_ends = 0;
  for (const auto& r : records) {
    const std::string event = r.value("event", "");
    if (event == "activated" && r.value("road", "") == "stream") streamed += r["jobs"].size();
    if (event == "streamEnd") ++stream_ends;
  }
  EXPECT_EQ(streamed > 0, stream);
  EXPECT_EQ(stream_ends, stream ? 1u : 0u);
  std::printf(
      "stop under load (%s): %zu submitted, %d completed before the exit, quantity %g → %g\n",
      stream ? "stream and polling" : "polling", keys.size(), completed, qty_before, qty_after);
}

INSTANTIATE_TEST_SUITE_P(Roads, StopUnderLoadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Stream") : std::string("Polling");
                         });

// Job keys are a partition number and a counter, and an engine whose data is new counts from the
// start again. A job of an earlier engine whose change was applied but whose completion was never
// confirmed leaves its applied-once record; a new engine then hands a new job out under the same
// key. That job is its own: it is applied and completed with its own result.
TEST_F(ReliabilityTest, AnEngineStartedAfreshGetsItsJobsAppliedUnderReusedKeys) {
  platform_ = std::make_unique<Platform>();
  ASSERT_TRUE(platform_->Open(servers_.mongo, {servers_.redis}, "single"));
  platform_->StoreToken(project_);
  platform_->SeedTables(project_);
  platform_->SeedRecords(project_);
  ASSERT_TRUE(api_.Start(dir_, servers_.mongo, servers_.redis, {})) << ReadFile(dir_ + "/api.err");
  // A key of this run's own, so that runs sharing the Redis never meet.
  const int64_t key = (int64_t{1} << 51) + (int64_t{getpid()} << 20) +
                      std::chrono::steady_clock::now().time_since_epoch().count() % (1 << 20);
  const std::string applied = "updateExTableRecord/applied/" + std::to_string(key);
  const auto qty = [&] { return platform_->Orders(project_)["o1"]["qty"].get<double>(); };
  const double before = qty();
  auto engine_job = [&](int64_t instance, const char* element) {
    json::Value job = IncrementJob(project_);
    job["processInstanceKey"] = instance;
    job["elementInstanceKey"] = instance + 1;
    job["elementId"] = element;
    return job;
  };

  // The first engine: the job's change is applied, its completion never gets through, and the
  // process dies.
  std::filesystem::create_directories(dir_ + "/first");
  DevGateway first;
  ASSERT_TRUE(first.Start(dir_ + "/first", {"--first-key", std::to_string(key)}));
  ASSERT_TRUE(first.Unavailable("CompleteJob", 100000));
  Service old_worker;
  ASSERT_TRUE(old_worker.Start(
      dir_, ConfigFor(servers_, first.gateway(), api_.address(), servers_.redis), "old"));
  ASSERT_EQ(first.Submit(engine_job(1000, "update_old")), key);
  ASSERT_TRUE(WaitUntil([&] { return qty() == before + 1; }, kWaitCap)) << old_worker.err();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return platform_->redis().Exists(platform::Context::Background(), {applied}).value() == 1;
      },
      kWaitCap));
  old_worker.process().Signal(SIGKILL);
  ASSERT_TRUE(old_worker.process().Wait(kWaitCap).has_value());
  first.process().Signal(SIGTERM);
  ASSERT_TRUE(first.process().Wait(kWaitCap).has_value());

  // The engine recreated: its first job has the same key.
  std::filesystem::create_directories(dir_ + "/second");
  DevGateway second;
  ASSERT_TRUE(second.Start(dir_ + "/second", {"--first-key", std::to_string(key)}));
  Service worker;
  ASSERT_TRUE(worker.Start(
      dir_, ConfigFor(servers_, second.gateway(), api_.address(), servers_.redis), "new"));
  ASSERT_EQ(second.Submit(engine_job(2000, "update_new")), key);
  json::Value outcome = second.WaitOutcome(key, kWaitCap);
  ASSERT_EQ(outcome.value("event", ""), "complete") << outcome << worker.err();
  EXPECT_EQ(qty(), before + 2) << "the new job's increment was not applied";
  EXPECT_EQ(worker.err().find("的更新已执行过"), std::string::npos);
  // Taken by the engine: its record is gone.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return platform_->redis().Exists(platform::Context::Background(), {applied}).value() == 0;
      },
      kWaitCap));
  worker.process().Signal(SIGTERM);
  EXPECT_EQ(worker.process().Wait(kWaitCap), 0) << worker.err();
}

TEST_F(ReliabilityTest, TwoProcessesOnOneGatewayShareTheJobsWithoutDoubleHandling) {
  ASSERT_NO_FATAL_FAILURE(StartStack(servers_.redis, {"--delay-ms", "2"}));
  const double qty_before = platform_->Orders(project_)["o1"]["qty"].get<double>();
  Service a, b;
  auto config = ConfigFor(servers_, gateway_.gateway(), api_.address(), servers_.redis);
  ASSERT_TRUE(a.Start(dir_, config, "a"));
  ASSERT_TRUE(b.Start(dir_, config, "b"));
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 400 * Scale(); ++i) jobs.push_back(IncrementJob(project_));
  auto keys = gateway_.SubmitAll(jobs);
  ASSERT_EQ(keys.size(), jobs.size());
  ASSERT_TRUE(WaitSettled(gateway_, keys, milliseconds(120000)));

  auto records = gateway_.Records();
  Ledger l = ExpectEachEndedOnce(gateway_, keys);
  EXPECT_EQ(l.completions.size(), keys.size());
  // Each process has a connection of its own, so the activations come from two peers.
  std::map<std::string, int> jobs_by_peer;
  for (const auto& r : records) {
    if (r.value("event", "") == "activated") jobs_by_peer[r.value("peer", "")] += r["jobs"].size();
  }
  EXPECT_GE(jobs_by_peer.size(), 2u) << "one process did all the work";
  const double qty_after = platform_->Orders(project_)["o1"]["qty"].get<double>();
  EXPECT_EQ(qty_after, qty_before + static_cast<double>(keys.size()));
  for (const auto& [peer, count] : jobs_by_peer)
    std::printf("  %s took %d jobs\n", peer.c_str(), count);
  a.process().Signal(SIGTERM);
  b.process().Signal(SIGTERM);
  EXPECT_EQ(a.process().Wait(kWaitCap), 0) << a.err();
  EXPECT_EQ(b.process().Wait(kWaitCap), 0) << b.err();
}

// The Redis cluster loses a master (SIGKILL: it never answers again) and its replica takes over:
// the running service finds the new master by itself, and every job, before and after, completes
// at its first attempt. The master is the one of the table cache's key, which every job reads;
// the jobs' applied-once records spread over all masters.
TEST_F(ReliabilityTest, JobsCompleteAfterARedisClusterMasterDiesAndItsReplicaTakesOver) {
  std::string binary;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_SERVER", binary);
  velmora::testing::OwnRedisCluster cluster;
  ASSERT_TRUE(cluster.Start(binary)) << cluster.error();
  platform_ = std::make_unique<Platform>();
  ASSERT_TRUE(platform_->Open(servers_.mongo, cluster.Addresses(), "cluster"));
  platform_->StoreToken(project_);
  platform_->SeedTables(project_);
  platform_->SeedRecords(project_);
  // The stand-in reads tokens from one server only: it checks none here.
  ASSERT_TRUE(api_.Start(dir_, servers_.mongo, "", {})) << ReadFile(dir_ + "/api.err");
  ASSERT_TRUE(gateway_.Start(dir_)) << ReadFile(dir_ + "/gateway.err");
  ServiceConfig config = ConfigFor(servers_, gateway_.gateway(), api_.address(), "");
  config.redis_type = "cluster";
  config.redis = cluster.Addresses();
  Service worker;
  ASSERT_TRUE(worker.Start(dir_, config)) << worker.err();

  int n = 0;
  auto run = [&](int count) {
    json::Value jobs = json::Value::array();
    for (int i = 0; i < count; ++i) jobs.push_back(NumberedJob(project_, ++n, /*retries=*/1));
    auto keys = gateway_.SubmitAll(jobs);
    EXPECT_EQ(keys.size(), jobs.size());
    EXPECT_TRUE(WaitSettled(gateway_, keys, milliseconds(60000)));
    return keys;
  };
  std::vector<int64_t> keys = run(20 * Scale());

  const int slot = platform::redis::KeySlot(project_ + "/table");
  const std::string victim = cluster.MasterOf(slot);
  cluster.Kill(victim);
  ASSERT_TRUE(cluster.AwaitNewMaster(slot, victim)) << "the replica was never promoted";

  std::vector<int64_t> after = run(40 * Scale());
  keys.insert(keys.end(), after.begin(), after.end());
  Ledger l = ExpectEachEndedOnce(gateway_, keys);
  auto states = gateway_.States();
  for (int64_t k : keys) {
    EXPECT_EQ(states[k], "completed") << "job " << k << ": " << l.last_fail_message[k];
  }
  EXPECT_TRUE(worker.process().running()) << worker.err();
}

}  // namespace
}  // namespace velmora::e2e
