#include "platform/flow/worker.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>

#include "fixture.h"
#include "gate.h"
#include "platform/flow/flow.h"

namespace flowtest {
namespace {

using flowtest::Gate;
using platform::Context;
using platform::flow::Job;
using platform::flow::JobClient;
using platform::flow::JobWorker;
using platform::flow::WorkerOptions;
using ::testing::HasSubstr;

// A job function that completes every job with its own variables.
void Complete(JobClient& client, const Job& job) {
  auto s = client.CompleteJob(Context::Background().WithTimeout(5s), job.Key, job.Variables);
  EXPECT_TRUE(s.ok()) << s.message();
}

std::vector<devgateway::JobSpec> Jobs(int n) {
  std::vector<devgateway::JobSpec> jobs(n);
  for (int i = 0; i < n; ++i) {
    jobs[i].bpmnProcessId = "p";
    jobs[i].variables = R"({"i":)" + std::to_string(i) + "}";
  }
  return jobs;
}

WorkerOptions Options() {
  WorkerOptions options;
  options.type = "updateExTableRecord";
  return options;
}

std::size_t Count(const std::vector<json::Value>& records, const std::string& event) {
  return std::count_if(records.begin(), records.end(),
                       [&](const json::Value& r) { return r.value("event", "") == event; });
}

using WorkerTest = GatewayTest;

TEST_F(WorkerTest, ActivationSettingsReachTheGateway) {
  auto worker = client_->NewJobWorker(Options(), Complete);
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "activate") >= 1; }, 5s));
  json::Value first = gateway_.Records("activate").front();
  EXPECT_EQ(first["type"], "updateExTableRecord");
  EXPECT_EQ(first["worker"], "default");
  EXPECT_EQ(first["timeout"], 300000);
  EXPECT_EQ(first["maxJobsToActivate"], 32);
  EXPECT_EQ(first["requestTimeout"], 10000);
  EXPECT_EQ(first["fetchVariable"], json::Value::array());
  int64_t deadline = first["callDeadlineMs"].get<int64_t>();
  // The timeout travels in coarse units that gRPC rounds up.
  EXPECT_GT(deadline, 18000);
  EXPECT_LE(deadline, 20200);
  // The long poll is held open: jobs added now are handed out on it and handled.
  auto keys = gateway_.AddJobs(Jobs(3));
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "complete") == 3; }, 5s));
  for (auto key : keys) EXPECT_EQ(gateway_.Job(key)->state, devgateway::JobState::kCompleted);
}

// At most 32 jobs held, at most 4 handled at once; a new activation only once the held jobs drop
// to 10, asking for the difference to 32.
TEST_F(WorkerTest, HoldsAtMost32AndHandlesAtMost4) {
  Gate gate;
  gateway_.AddJobs(Jobs(80));
  auto worker = client_->NewJobWorker(Options(), [&](JobClient& c, const Job& j) {
    gate.Enter();
    Complete(c, j);
  });
  ASSERT_TRUE(gate.WaitInside(4, 5s));
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "activated") == 1; }, 5s));
  EXPECT_EQ(gateway_.Records("activated").front()["jobs"].size(), 32u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway_.Records("activate").size(), 1u) << "no activation while 32 are held";
  EXPECT_EQ(worker->held(), 32);
  EXPECT_EQ(worker->running(), 4);

  // 21 done: 11 held, still above the threshold.
  gate.Release(21);
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "complete") == 21; }, 5s));
  ASSERT_TRUE(gate.WaitInside(4, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway_.Records("activate").size(), 1u);

  // One more: 10 held, so the worker asks for 22.
  gate.Release(1);
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "activate") == 2; }, 5s));
  EXPECT_EQ(gateway_.Records("activate")[1]["maxJobsToActivate"], 22);

  gate.Open();
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "complete") == 80; }, 20s));
  EXPECT_EQ(gate.max_inside(), 4);
  // Jobs handed out minus jobs finished never exceeded 32.
  int outstanding = 0, most = 0;
  for (const auto& r : gateway_.Records()) {
    if (r["event"] == "activated") outstanding += static_cast<int>(r["jobs"].size());
    if (r["event"] == "complete") --outstanding;
    most = std::max(most, outstanding);
  }
  EXPECT_LE(most, 32);
  for (const auto& job : gateway_.Jobs()) EXPECT_EQ(job.activations, 1);
}

// An unavailable gateway is retried with growing pauses, one plain line per failure; the pause
// is reset by the first success.
TEST_F(WorkerTest, BacksOffWhileActivationFails) {
  gateway_.SetFault("ActivateJobs", {6, 0ms});
  auto worker = client_->NewJobWorker(Options(), Complete);
  // Six failures then one call that succeeds and holds a long poll.
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "activate") == 7; }, 10s));
  auto calls = gateway_.Records("activate");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[i]["status"], "UNAVAILABLE");
  EXPECT_EQ(calls[6]["status"], "OK");
  // Pauses after the failures: 100, 200, 400, 800, 1600 ms, each within ±20% jitter.
  for (int i = 1; i < 6; ++i) {
    int64_t gap = calls[i]["time"].get<int64_t>() - calls[i - 1]["time"].get<int64_t>();
    EXPECT_GE(gap, 100 * (1 << (i - 1)) * 8 / 10 - 5) << "pause " << i;
  }
  auto failures = plain_->Matching(
      "activating jobs of type updateExTableRecord for worker "
      "default failed");
  EXPECT_EQ(failures.size(), 6u);
  EXPECT_THAT(failures.front(), HasSubstr("rpc error: code = Unavailable desc = injected"));

  // After the success the worker polls at its normal pace again.
  gateway_.AddJobs(Jobs(1));
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "complete") == 1; }, 2s));
}

TEST_F(WorkerTest, BackoffIsCapped) {
  gateway_.SetFault("ActivateJobs", {9, 0ms});
  auto options = Options();
  options.max_backoff = 300ms;
  auto worker = client_->NewJobWorker(options, Complete);
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "activate") == 10; }, 10s));
  auto calls = gateway_.Records("activate");
  for (int i = 4; i < 10; ++i) {
    int64_t gap = calls[i]["time"].get<int64_t>() - calls[i - 1]["time"].get<int64_t>();
    EXPECT_GE(gap, 235) << "pause " << i;
    EXPECT_LT(gap, 1000) << "pause " << i;
  }
}

// The gateway goes away and comes back on the same address: the worker keeps trying at a slow
// pace meanwhile and picks up jobs once it is back.
TEST_F(WorkerTest, SurvivesTheGatewayGoingAwayAndComingBack) {
  auto worker = client_->NewJobWorker(Options(), Complete);
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "activate") >= 1; }, 5s));
  gateway_.Stop();
  std::this_thread::sleep_for(4s);
  auto failures = plain_->Matching("failed, next attempt in");
  // At the poll interval alone this would be about 40 attempts.
  EXPECT_GE(failures.size(), 2u);
  EXPECT_LE(failures.size(), 8u);

  ASSERT_TRUE(gateway_.Serve("").ok());
  auto keys = gateway_.AddJobs(Jobs(2));
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "complete") == 2; }, 15s));
  const std::size_t after = plain_->Matching("failed, next attempt in").size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(plain_->Matching("failed, next attempt in").size(), after) << "no failures once back";
}

// Draining stops activation and dispatching and waits for the jobs being handled; jobs held but
// not started are left to the engine.
TEST_F(WorkerTest, DrainLetsRunningJobsFinish) {
  Gate gate;
  gateway_.AddJobs(Jobs(6));
  auto worker = client_->NewJobWorker(Options(), [&](JobClient& c, const Job& j) {
    gate.Enter();
    std::this_thread::sleep_for(50ms);
    Complete(c, j);
  });
  ASSERT_TRUE(gate.WaitInside(4, 5s));
  std::atomic<bool> drained{false};
  std::thread drain([&] {
    EXPECT_TRUE(worker->Drain(10s));
    drained = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(drained.load()) << "Drain returned while jobs were running";
  gate.Open();
  drain.join();
  EXPECT_EQ(gateway_.Records("complete").size(), 4u) << "all 4 completed before Drain returned";
  worker->Close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gateway_.Records("complete").size(), 4u) << "queued jobs are never started";
  EXPECT_EQ(gateway_.Records("activate").size(), 1u);
}

TEST_F(WorkerTest, DrainGivesUpAfterTheLimit) {
  Gate gate;
  gateway_.AddJobs(Jobs(1));
  auto worker = client_->NewJobWorker(Options(), [&](JobClient&, const Job&) { gate.Enter(); });
  ASSERT_TRUE(gate.WaitInside(1, 5s));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(worker->Drain(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  worker->Close();
  gate.Open();
  // The handler task was left to finish its job on its own; let it leave the gate before the
  // gate goes away.
  for (int i = 0; i < 200 && worker->running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(worker->running(), 0);
}

// Two workers on one gateway share the jobs; none is handled twice.
TEST_F(WorkerTest, TwoWorkersShareTheJobs) {
  auto other = platform::flow::NewZeebe({gateway_.address(), true});
  ASSERT_TRUE(other.ok());
  std::mutex mu;
  std::map<int64_t, int> handled;
  std::map<int, int> per_worker;
  auto fn = [&](int id) {
    return [&, id](JobClient& c, const Job& j) {
      {
        std::lock_guard lock(mu);
        handled[j.Key]++;
        per_worker[id]++;
      }
      std::this_thread::sleep_for(20ms);
      Complete(c, j);
    };
  };
  auto w1 = client_->NewJobWorker(Options(), fn(1));
  auto w2 = other->client->NewJobWorker(Options(), fn(2));
  for (int i = 0; i < 4; ++i) {
    gateway_.AddJobs(Jobs(25));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "complete") == 100; }, 30s));
  other->cleanup();
  std::lock_guard lock(mu);
  EXPECT_EQ(handled.size(), 100u);
  for (auto& [key, n] : handled) EXPECT_EQ(n, 1) << key;
  EXPECT_GT(per_worker[1], 0);
  EXPECT_GT(per_worker[2], 0);
  for (const auto& r : gateway_.Records("complete")) EXPECT_EQ(r["status"], "OK");
}

TEST_F(WorkerTest, ClosingTheClientStopsItsWorkers) {
  auto worker = client_->NewJobWorker(Options(), Complete);
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "activate") >= 1; }, 5s));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the long poll is cancelled";
  EXPECT_EQ(client_->Close().message(), "grpc: the client connection is closing");
  EXPECT_EQ(client_->CompleteJob(Context::Background(), 1, "{}").message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  // Give the gateway time to see the cancelled call, then offer a job nobody may take.
  std::this_thread::sleep_for(100ms);
  gateway_.AddJobs(Jobs(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway_.Records("activated").size(), 0u);
  // A worker opened on a closed client never polls.
  auto late = client_->NewJobWorker(Options(), Complete);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway_.Records("activate").size(), 1u);

  // The clean-up of a closed client logs the failure instead of failing.
  cleanup_();
  cleanup_ = nullptr;
  EXPECT_EQ(log_->Matching("zb close error: grpc: the client connection is closing").size(), 1u);
}

TEST(NewZeebe, Errors) {
  auto zb = platform::flow::NewZeebe({"", true});
  ASSERT_FALSE(zb.ok());
  EXPECT_EQ(zb.error().message(), "创建流程引擎客户端错误: gateway address is empty");
}

// Without the plaintext flag the client speaks TLS: a plaintext gateway cannot be reached.
TEST(NewZeebe, TLSUnlessPlaintext) {
  devgateway::DevGateway gateway;
  ASSERT_TRUE(gateway.Serve("127.0.0.1:0").ok());
  auto zb = platform::flow::NewZeebe({gateway.address(), false});
  ASSERT_TRUE(zb.ok());
  auto s = zb->client->CompleteJob(Context::Background().WithTimeout(3s), 1, "{}");
  EXPECT_THAT(s.message(), HasSubstr("code = Unavailable"));
  EXPECT_TRUE(gateway.Records("complete").empty());
  zb->cleanup();
}

}  // namespace
}  // namespace flowtest
