// The service under faults: the platform API refusing and stalling requests, its Redis restarted,
// the gateway answering UNAVAILABLE in bursts, a stop signal under load, and two processes on one
// gateway. Each case reads the gateway stand-in's records to check that every job ended exactly
// once (completed, or failed with a message of a known kind) and that no job was handed to two
// handlers at once. VELMORA_RELIABILITY_LONG=1 runs ten times as many jobs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "harness/stack.h"
#include "support/server_process.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using Clock = std::chrono::steady_clock;

int Scale() {
  const char* v = std::getenv("VELMORA_RELIABILITY_LONG");
  return v && *v && std::string(v) != "0" ? 10 : 1;
}

// A Redis server of the test's own, so that restarting it disturbs nobody else. Its append-only
// file keeps the project's token across a restart, as a production server's persistence would.
class OwnRedis {
 public:
  bool Start(const std::string& dir) {
    return server_.Start(
        [dir](int port) {
          return std::vector<std::string>{"/usr/bin/redis-server",
                                          "--bind",
                                          "127.0.0.1",
                                          "--port",
                                          std::to_string(port),
                                          "--dir",
                                          dir,
                                          "--appendonly",
                                          "yes",
                                          "--appendfsync",
                                          "always",
                                          "--save",
                                          ""};
        },
        dir + "/redis.out", velmora::testing::AnswersRedisPing);
  }
  // Kills it, keeps it away for `down`, and starts it again on the same port.
  bool Restart(milliseconds down) {
    server_.Stop(SIGKILL);
    std::this_thread::sleep_for(down);  // the outage the service has to ride out
    return server_.Restart();
  }
  std::string address() const { return server_.address(); }

 private:
  velmora::testing::ServerProcess server_;
};

json::Value Settings(const char* text) { return json::Decode(text).value(); }

// Writes the job's number into the status of o1 and o2.
json::Value NumberedJob(const std::string& project, int n, int retries = 3) {
  json::Value job = Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "记录选择", "selectRecord": [{"id": "o1"}, {"id": "o2"}],
      "updateField": [{"id": "status", "updateValue": {"value": "${n}"}}]})"),
                        {{"n", n}}, project);
  job["retries"] = retries;
  return job;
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

const char* const kMissingVariable =
    "变量替换错误,替换模版[${nobody}]数据错误,变量值[nobody]不存在或格式不正确";

json::Value MissingVariableJob(const std::string& project) {
  return Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
      "updateField": [{"id": "note", "updateValue": {"value": "${nobody}"}}]})"),
             json::Value::object(), project);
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
  void StartStack(const std::string& redis, const std::vector<std::string>& api_flags) {
    platform_ = std::make_unique<Platform>();
    ASSERT_TRUE(platform_->Open(servers_.mongo, {redis}, "single"));
    platform_->StoreToken(project_);
    platform_->SeedTables(project_);
    platform_->SeedRecords(project_);
    ASSERT_TRUE(api_.Start(dir_, servers_.mongo, redis, api_flags)) << ReadFile(dir_ + "/api.err");
    ASSERT_TRUE(gateway_.Start(dir_)) << ReadFile(dir_ + "/gateway.err");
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

TEST_F(ReliabilityTest, AStopSignalUnderLoadLetsRunningJobsFinishAndAppliesNoIncrementTwice) {
  ASSERT_NO_FATAL_FAILURE(StartStack(servers_.redis, {"--delay-ms", "5"}));
  Service worker;
  ASSERT_TRUE(
      worker.Start(dir_, ConfigFor(servers_, gateway_.gateway(), api_.address(), servers_.redis)));
  const double qty_before = platform_->Orders(project_)["o1"]["qty"].get<double>();
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 300 * Scale(); ++i) jobs.push_back(IncrementJob(project_));
  auto keys = gateway_.SubmitAll(jobs);
  ASSERT_EQ(keys.size(), jobs.size());
  // Stop once a good part has finished, while the handlers are busy.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadLedger(gateway_.Records()).completions.size() >= 60; }, kWaitCap));
  worker.process().Signal(SIGTERM);
  EXPECT_EQ(worker.process().Wait(kWaitCap), 0) << worker.err();

  Ledger l = ReadLedger(gateway_.Records());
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
  std::printf("stop under load: %zu submitted, %d completed before the exit, quantity %g → %g\n",
              keys.size(), completed, qty_before, qty_after);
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

}  // namespace
}  // namespace velmora::e2e
