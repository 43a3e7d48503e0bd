#include "platform/flow/worker.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.h"
#include "gate.h"
#include "platform/flow/flow.h"
#include "platform/metrics/metrics.h"

namespace flowtest {
namespace {

using flowtest::Gate;
using platform::Context;
using platform::flow::Job;
using platform::flow::JobClient;
using platform::flow::JobWorker;
using platform::flow::WorkerOptions;
using ::testing::HasSubstr;
using velmora::testing::Notification;

// A job function that completes every job with its own variables.
void Complete(JobClient& client, const Job& job) {
  auto s = client.CompleteJob(Context::Background().WithTimeout(kWaitCap), job.Key, job.Variables);
  EXPECT_TRUE(s.ok()) << s.message();
}

std::vector<devgateway::JobDraft> Jobs(int n) {
  std::vector<devgateway::JobDraft> jobs(n);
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

// Records of `event` made by the worker named `worker`.
std::size_t CountFrom(const std::vector<json::Value>& records, const std::string& event,
                      const std::string& worker) {
  return std::count_if(records.begin(), records.end(), [&](const json::Value& r) {
    return r.value("event", "") == event && r.value("worker", "") == worker;
  });
}

constexpr std::string_view kFailureLine = "failed, next attempt in ";

// The pauses the worker announced in its failure lines, in order.
std::vector<int64_t> AnnouncedPauses(const LineSink& log) {
  std::vector<int64_t> out;
  for (const auto& line : log.Matching(kFailureLine)) {
    out.push_back(std::stoll(line.substr(line.find(kFailureLine) + kFailureLine.size())));
  }
  return out;
}

// Replays the records and checks what the worker held whenever it asked for jobs: at most the
// poll threshold (10 of 32) when it asked, and never more than 32 with what it asked for.
void ExpectActivationsOnlyBelowTheThreshold(const std::vector<json::Value>& records) {
  int outstanding = 0;
  int activations = 0;
  for (const auto& r : records) {
    const std::string event = r.value("event", "");
    if (event == "activated") outstanding += static_cast<int>(r["jobs"].size());
    if (event == "complete" && r.value("status", "") == "OK") --outstanding;
    if (event == "activate") {
      ++activations;
      // Jobs finish at the gateway before the worker counts them done, so `outstanding` is never
      // more than the worker held when it decided to ask.
      EXPECT_LE(outstanding, 10) << "activation " << activations << " sent with more held";
      EXPECT_LE(outstanding + r.value("maxJobsToActivate", 0), 32) << "activation " << activations;
    }
  }
}

using WorkerTest = GatewayTest;

TEST_F(WorkerTest, ActivationSettingsReachTheGateway) {
  auto worker = client_->NewJobWorker(Options(), Complete);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activate") >= 1; }));
  json::Value first = gateway_.Records("activate").front();
  EXPECT_EQ(first["type"], "updateExTableRecord");
  EXPECT_EQ(first["worker"], "default");
  EXPECT_EQ(first["timeout"], 300000);
  EXPECT_EQ(first["maxJobsToActivate"], 32);
  EXPECT_EQ(first["requestTimeout"], 10000);
  EXPECT_EQ(first["fetchVariable"], json::Value::array());
  EXPECT_EQ(first["tenantIds"], json::Value::array()) << "no tenant named unless configured";
  // What is left of the 20 s call deadline when the gateway reads it: never more (the timeout
  // travels in coarse units that gRPC rounds up), and clearly more than the 10 s long poll even
  // when the call took long to arrive.
  int64_t deadline = first["callDeadlineMs"].get<int64_t>();
  EXPECT_GT(deadline, 15000);
  EXPECT_LE(deadline, 20200);
  // The long poll is held open: jobs added now are handed out on it and handled.
  auto keys = gateway_.AddJobs(Jobs(3));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 3; }));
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
  ASSERT_TRUE(gate.WaitInside(4));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activated") == 1; }));
  EXPECT_EQ(gateway_.Records("activated").front()["jobs"].size(), 32u);
  ASSERT_TRUE(WaitUntil([&] { return worker->held() == 32; })) << worker->held();
  EXPECT_EQ(worker->running(), 4);

  // 21 done: 11 held, still above the threshold.
  gate.Release(21);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 21; }));
  ASSERT_TRUE(gate.WaitInside(4));
  ASSERT_TRUE(WaitUntil([&] { return worker->held() == 11; })) << worker->held();

  // One more: 10 held, so the worker asks for 22. The gate holds it at 10 until then, so the
  // second activation can only ask for exactly that.
  gate.Release(1);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activate") == 2; }));
  EXPECT_EQ(gateway_.Records("activate")[1]["maxJobsToActivate"], 22);

  gate.Open();
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 80; }));
  EXPECT_EQ(gate.max_inside(), 4);
  // Over the whole run, including the stretches at 32 and at 11 held: no activation went out
  // above the threshold, and jobs handed out minus jobs finished never exceeded 32.
  ExpectActivationsOnlyBelowTheThreshold(gateway_.Records());
  for (const auto& job : gateway_.Jobs()) EXPECT_EQ(job.activations, 1);
}

// Jobs of `type`, numbered from 0 in their variables.
std::vector<devgateway::JobDraft> JobsOf(const std::string& type, int n) {
  auto jobs = Jobs(n);
  for (auto& job : jobs) job.type = type;
  return jobs;
}

// Accepted completions per job key.
std::map<int64_t, int> Completions(const std::vector<json::Value>& records) {
  std::map<int64_t, int> out;
  for (const auto& r : records) {
    if (r.value("event", "") == "complete" && r.value("status", "") == "OK") {
      out[r.value("jobKey", int64_t{0})]++;
    }
  }
  return out;
}

// Jobs handed out to `worker` on `road` ("poll" or "stream").
std::size_t HandedOutTo(const std::vector<json::Value>& records, const std::string& worker,
                        const std::string& road) {
  std::size_t n = 0;
  for (const auto& r : records) {
    if (r.value("event", "") == "activated" && r.value("worker", "") == worker &&
        r.value("road", "") == road) {
      n += r["jobs"].size();
    }
  }
  return n;
}

// Whatever the settings and the road: the first activation asks for max_jobs_active, the worker
// holds max_jobs_active jobs and handles exactly `concurrency` of them at once (a job is where
// its platform requests are made, so they are bounded alike), never more of either, and handles
// every job once. Each case has a job type of its own, so that no case takes another's jobs.
TEST_F(WorkerTest, ConcurrencyAndHeldJobsKeepTheirBoundsOnBothRoads) {
  struct Case {
    const char* name;
    int concurrency;
    int max_jobs_active;
    bool stream;
  };
  const Case cases[] = {
      {"default-poll", 4, 32, false},
      {"default-stream", 4, 32, true},
      {"32of64-poll", 32, 64, false},
      {"32of64-stream", 32, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    auto options = Options();
    options.type = name;
    options.name = name;
    options.concurrency = c.concurrency;
    options.max_jobs_active = c.max_jobs_active;
    options.stream = c.stream;
    Gate gate;
    auto worker = client_->NewJobWorker(options, [&](JobClient& client, const Job& job) {
      gate.Enter();
      Complete(client, job);
    });
    // The long poll is open (and the stream, when asked for) before any job comes.
    ASSERT_TRUE(AwaitRecords([&](auto& r) {
      return CountFrom(r, "activate", name) >= 1 && (!c.stream || CountFrom(r, "stream", name));
    }));
    json::Value first;
    for (const auto& r : gateway_.Records("activate")) {
      if (r.value("worker", "") == name) {
        first = r;
        break;
      }
    }
    EXPECT_EQ(first["maxJobsToActivate"], c.max_jobs_active);

    const int total = 2 * c.max_jobs_active;
    const auto keys = gateway_.AddJobs(JobsOf(name, total));
    ASSERT_TRUE(gate.WaitInside(c.concurrency));
    ASSERT_TRUE(WaitUntil([&] { return worker->held() == c.max_jobs_active; })) << worker->held();
    EXPECT_EQ(worker->running(), c.concurrency);

    std::atomic<int> most{0};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (watching) {
        most = std::max(most.load(), worker->held());
        std::this_thread::sleep_for(1ms);
      }
    });
    gate.Open();
    ASSERT_TRUE(AwaitRecords([&](auto& r) {
      return CountFrom(r, "complete", name) == static_cast<std::size_t>(total);
    }));
    watching = false;
    watcher.join();
    EXPECT_LE(most.load(), c.max_jobs_active);
    EXPECT_EQ(gate.max_inside(), c.concurrency);
    const auto records = gateway_.Records();
    const auto done = Completions(records);
    for (auto key : keys) EXPECT_EQ(done.count(key) ? done.at(key) : 0, 1) << key;
    EXPECT_EQ(HandedOutTo(records, name, c.stream ? "stream" : "poll"),
              static_cast<std::size_t>(total));
    worker->Close();
  }
}

// The tenants of the settings go with every activation request and every job stream; only their
// jobs are handed out and handled, each with its tenant; the others wait for a worker that names
// their tenant.
TEST_F(WorkerTest, TenantIdsGoWithBothRequestsAndChooseTheJobs) {
  std::mutex mu;
  std::map<int64_t, std::string> tenants;  // of the jobs handled, by key
  auto record_tenant = [&](JobClient& client, const Job& job) {
    {
      std::lock_guard lock(mu);
      tenants[job.Key] = job.TenantId;
    }
    Complete(client, job);
  };
  auto drafts = [](std::vector<std::string> of) {
    std::vector<devgateway::JobDraft> out = Jobs(static_cast<int>(of.size()));
    for (std::size_t i = 0; i < of.size(); ++i) out[i].tenantId = of[i];
    return out;
  };
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "polling");
    const std::string name = stream ? "tenants-stream" : "tenants-poll";
    auto options = Options();
    options.name = name;
    options.stream = stream;
    options.tenant_ids = {"t1", "t2"};
    auto worker = client_->NewJobWorker(options, record_tenant);
    ASSERT_TRUE(AwaitRecords([&](auto& r) {
      return CountFrom(r, "activate", name) >= 1 && (!stream || CountFrom(r, "stream", name));
    }));
    for (const char* event : {"activate", "stream"}) {
      for (const auto& r : gateway_.Records(event)) {
        if (r.value("worker", "") == name) {
          EXPECT_EQ(r["tenantIds"], json::Value::array({"t1", "t2"})) << r;
        }
      }
    }
    const auto keys = gateway_.AddJobs(drafts({"t1", "<default>", "t3", "t2"}));
    ASSERT_TRUE(AwaitRecords([&](auto& r) { return CountFrom(r, "complete", name) == 2; }));
    EXPECT_EQ(HandedOutTo(gateway_.Records(), name, stream ? "stream" : "poll"), 2u);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(tenants[keys[0]], "t1");
      EXPECT_EQ(tenants[keys[3]], "t2");
    }
    worker->Close();
    if (stream) {
      ASSERT_TRUE(AwaitRecords([&](auto& r) { return CountFrom(r, "streamEnd", name) == 1; }));
    }
    // The other tenants' jobs were never handed to it; a worker naming them takes them.
    EXPECT_EQ(gateway_.Job(keys[1])->state, devgateway::JobState::kActivatable);
    EXPECT_EQ(gateway_.Job(keys[2])->state, devgateway::JobState::kActivatable);
    options.name = name + "-rest";
    options.tenant_ids = {"t3", "<default>"};
    auto rest = client_->NewJobWorker(options, record_tenant);
    ASSERT_TRUE(
        AwaitRecords([&](auto& r) { return CountFrom(r, "complete", name + "-rest") == 2; }));
    rest->Close();
    if (stream) {
      ASSERT_TRUE(
          AwaitRecords([&](auto& r) { return CountFrom(r, "streamEnd", name + "-rest") == 1; }));
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(tenants[keys[1]], "<default>");
    EXPECT_EQ(tenants[keys[2]], "t3");
  }
}

// An unavailable gateway is retried with growing pauses, one warning line per failure; the pause
// is reset by the first success.
TEST_F(WorkerTest, BacksOffWhileActivationFails) {
  gateway_.SetFault("ActivateJobs", {6, 0ms});
  auto worker = client_->NewJobWorker(Options(), Complete);
  // Six failures then one call that succeeds and holds a long poll.
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activate") == 7; }));
  auto calls = gateway_.Records("activate");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[i]["status"], "UNAVAILABLE");
  EXPECT_EQ(calls[6]["status"], "OK");
  auto failures = log_->Matching(
      "activating jobs of type updateExTableRecord for worker "
      "default failed");
  ASSERT_EQ(failures.size(), 6u);
  EXPECT_THAT(failures.front(), HasSubstr("rpc error: code = Unavailable desc = injected"));
  // Warnings of the service's log, in its form and at its destination: nothing goes to standard
  // error behind the logger's back.
  EXPECT_THAT(failures.front(), HasSubstr("level=warning"));
  EXPECT_TRUE(plain_->lines().empty()) << plain_->lines().front();
  // The announced pauses double from the poll interval, each within ±20% jitter: 100, 200, 400,
  // 800, 1600, 3200 ms. The worker really waits at least that long before the next call (a busy
  // machine only makes the gaps longer).
  auto pauses = AnnouncedPauses(*log_);
  ASSERT_EQ(pauses.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const int64_t base = int64_t{100} << i;
    EXPECT_GE(pauses[i], base * 8 / 10) << "pause " << i;
    EXPECT_LE(pauses[i], base * 12 / 10) << "pause " << i;
    int64_t gap = calls[i + 1]["time"].get<int64_t>() - calls[i]["time"].get<int64_t>();
    EXPECT_GE(gap, pauses[i] - 5) << "pause " << i;
  }

  // After the success the worker polls at its normal pace again.
  gateway_.AddJobs(Jobs(1));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 1; }));
  EXPECT_EQ(AnnouncedPauses(*log_).size(), 6u);
}

TEST_F(WorkerTest, BackoffIsCapped) {
  gateway_.SetFault("ActivateJobs", {9, 0ms});
  auto options = Options();
  options.max_backoff = 300ms;
  auto worker = client_->NewJobWorker(options, Complete);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activate") == 10; }));
  auto calls = gateway_.Records("activate");
  auto pauses = AnnouncedPauses(*log_);
  ASSERT_EQ(pauses.size(), 9u);
  // 100, 200, then the cap: 300 with jitter below it, never above.
  for (int i = 2; i < 9; ++i) {
    EXPECT_GE(pauses[i], 240) << "pause " << i;
    EXPECT_LE(pauses[i], 300) << "pause " << i;
    int64_t gap = calls[i + 1]["time"].get<int64_t>() - calls[i]["time"].get<int64_t>();
    EXPECT_GE(gap, pauses[i] - 5) << "pause " << i;
  }
}

// The gateway goes away and comes back on the same address: the worker keeps trying at a slow
// pace meanwhile and picks up jobs once it is back.
TEST_F(WorkerTest, SurvivesTheGatewayGoingAwayAndComingBack) {
  auto options = Options();
  // Short long polls, so that the worker keeps calling once the gateway is back.
  options.request_timeout = 200ms;
  auto worker = client_->NewJobWorker(options, Complete);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activate") >= 1; }));
  gateway_.Stop();
  // Five failures in a row, announced with pauses that double instead of staying at the poll
  // interval.
  ASSERT_TRUE(WaitUntil([&] { return AnnouncedPauses(*log_).size() >= 5; }));
  auto pauses = AnnouncedPauses(*log_);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_GT(pauses[i], pauses[i - 1]) << "pause " << i;
  EXPECT_GE(pauses[4], 1280);

  ASSERT_TRUE(gateway_.Serve("").ok());
  auto keys = gateway_.AddJobs(Jobs(2));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 2; }));
  // Every failure before the gateway came back is announced by now: the calls are sequential.
  const std::size_t failed = AnnouncedPauses(*log_).size();
  const std::size_t calls = gateway_.Records("activate").size();
  // Three more calls answered, so no failures once it is back.
  ASSERT_TRUE(AwaitRecords(
      [&](auto& r) { return static_cast<std::size_t>(Count(r, "activate")) >= calls + 3; }));
  EXPECT_EQ(AnnouncedPauses(*log_).size(), failed) << "no failures once back";
}

// Draining stops activation and dispatching and waits for the jobs being handled; jobs held but
// not started are left to the engine.
TEST_F(WorkerTest, DrainLetsRunningJobsFinish) {
  Gate gate;
  gateway_.AddJobs(Jobs(6));
  // The order in which jobs finished and Drain returned.
  std::mutex mu;
  int events = 0;
  std::vector<int> job_finished;
  auto worker = client_->NewJobWorker(Options(), [&](JobClient& c, const Job& j) {
    gate.Enter();
    Complete(c, j);
    std::lock_guard lock(mu);
    job_finished.push_back(++events);
  });
  ASSERT_TRUE(gate.WaitInside(4));
  ASSERT_TRUE(WaitUntil([&] { return worker->held() == 6; })) << "two jobs queued";
  // The worker is draining from here on: with the 4 jobs held in the gate, this first call can
  // only give up.
  EXPECT_FALSE(worker->Drain(10ms));
  EXPECT_EQ(worker->running(), 4);
  EXPECT_EQ(worker->held(), 4) << "the queued jobs are left to the engine's job timeout";

  Notification draining;
  bool drained = false;
  int drain_returned = 0;
  std::thread drain([&] {
    draining.Notify();
    drained = worker->Drain(kWaitCap);
    std::lock_guard lock(mu);
    drain_returned = ++events;
  });
  ASSERT_TRUE(draining.WaitForNotification());
  gate.Open();
  drain.join();
  EXPECT_TRUE(drained);
  ASSERT_EQ(job_finished.size(), 4u) << "only the 4 running jobs finish";
  for (int finished : job_finished) {
    EXPECT_LT(finished, drain_returned) << "Drain returned while a job was running";
  }
  EXPECT_EQ(gate.entered(), 4) << "queued jobs are never started";
  EXPECT_EQ(gateway_.Records("complete").size(), 4u);
  worker->Close();
  EXPECT_EQ(gate.entered(), 4);
}

// Draining with many handler tasks busy and as many jobs queued: Drain returns only once the last
// busy handler has finished, and none of the queued jobs is started.
TEST_F(WorkerTest, DrainWaitsForEveryBusyHandler) {
  auto options = Options();
  options.concurrency = 32;
  options.max_jobs_active = 64;
  Gate gate;
  gateway_.AddJobs(Jobs(64));
  auto worker = client_->NewJobWorker(options, [&](JobClient& c, const Job& j) {
    gate.Enter();
    Complete(c, j);
  });
  ASSERT_TRUE(gate.WaitInside(32));
  ASSERT_TRUE(WaitUntil([&] { return worker->held() == 64; })) << worker->held();
  auto drained = std::async(std::launch::async, [&] { return worker->Drain(kWaitCap); });
  ASSERT_TRUE(WaitUntil([&] { return worker->held() == 32; })) << "the queued jobs are left";
  gate.Release(31);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 31; }));
  EXPECT_EQ(drained.wait_for(0ms), std::future_status::timeout) << "one job is still running";
  gate.Release(1);
  ASSERT_EQ(drained.wait_for(kWaitCap), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(worker->running(), 0);
  EXPECT_EQ(worker->held(), 0);
  EXPECT_EQ(gate.entered(), 32) << "queued jobs are never started";
  EXPECT_EQ(gateway_.Records("complete").size(), 32u);
  worker->Close();
}

TEST_F(WorkerTest, DrainGivesUpAfterTheLimit) {
  Gate gate;
  gateway_.AddJobs(Jobs(1));
  auto worker = client_->NewJobWorker(Options(), [&](JobClient&, const Job&) { gate.Enter(); });
  ASSERT_TRUE(gate.WaitInside(1));
  // The job stays in the gate until Drain has returned: Drain can only return by giving up.
  auto drain = std::async(std::launch::async, [&] { return worker->Drain(300ms); });
  ASSERT_EQ(drain.wait_for(kWaitCap), std::future_status::ready) << "Drain did not give up";
  EXPECT_FALSE(drain.get());
  EXPECT_EQ(worker->running(), 1);
  worker->Close();
  gate.Open();
  // The handler task was left to finish its job on its own; let it leave the gate before the
  // gate goes away.
  EXPECT_TRUE(WaitUntil([&] { return worker->running() == 0; }));
}

// Two workers on one gateway share the jobs; none is handled twice.
TEST_F(WorkerTest, TwoWorkersShareTheJobs) {
  auto other = platform::flow::NewZeebe({gateway_.address(), true});
  ASSERT_TRUE(other.ok());
  Gate gate;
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
      gate.Enter();
      Complete(c, j);
    };
  };
  auto options = Options();
  options.name = "w1";
  auto w1 = client_->NewJobWorker(options, fn(1));
  options.name = "w2";
  auto w2 = other->client->NewJobWorker(options, fn(2));
  // Both wait on a long poll before there is any job; then more jobs come at once than one
  // worker holds, so the second long poll gets the rest.
  ASSERT_TRUE(AwaitRecords([](auto& r) {
    return CountFrom(r, "activate", "w1") >= 1 && CountFrom(r, "activate", "w2") >= 1;
  }));
  gateway_.AddJobs(Jobs(40));
  ASSERT_TRUE(AwaitRecords([](auto& r) {
    return CountFrom(r, "activated", "w1") >= 1 && CountFrom(r, "activated", "w2") >= 1;
  }));
  gate.Open();
  for (int i = 0; i < 3; ++i) gateway_.AddJobs(Jobs(20));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 100; }));
  other->cleanup();
  std::lock_guard lock(mu);
  EXPECT_EQ(handled.size(), 100u);
  for (auto& [key, n] : handled) EXPECT_EQ(n, 1) << key;
  EXPECT_GT(per_worker[1], 0);
  EXPECT_GT(per_worker[2], 0);
  for (const auto& r : gateway_.Records("complete")) EXPECT_EQ(r["status"], "OK");
}

TEST_F(WorkerTest, ClosingTheClientStopsItsWorkers) {
  auto options = Options();
  // A long poll and a call deadline far longer than any wait of this test: Close can only return
  // in time by cancelling the call.
  options.request_timeout = 3600s;
  options.call_deadline = 7200s;
  auto worker = client_->NewJobWorker(options, Complete);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activate") >= 1; }));
  auto closed = std::async(std::launch::async, [&] { return client_->Close(); });
  ASSERT_EQ(closed.wait_for(kWaitCap), std::future_status::ready) << "the long poll is cancelled";
  ASSERT_TRUE(closed.get().ok());
  EXPECT_EQ(client_->Close().message(), "grpc: the client connection is closing");
  EXPECT_EQ(client_->CompleteJob(Context::Background(), 1, "{}").message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  // A worker opened on a closed client never polls.
  options = Options();
  options.name = "late";
  auto late = client_->NewJobWorker(options, Complete);
  // Restarting the gateway ends whatever it still served of the cancelled call. A job offered
  // now is still there for anyone else: nobody from the closed client took it.
  gateway_.Stop();
  ASSERT_TRUE(gateway_.Serve("").ok());
  auto key = gateway_.AddJobs(Jobs(1)).front();
  auto probe = platform::flow::NewZeebe({gateway_.address(), true});
  ASSERT_TRUE(probe.ok());
  gateway_protocol::ActivateJobsRequest req;
  req.set_type("updateExTableRecord");
  req.set_worker("probe");
  req.set_timeout(60000);
  req.set_maxjobstoactivate(1);
  req.set_requesttimeout(-1);
  std::vector<Job> got;
  ASSERT_TRUE(probe->client
                  ->ActivateJobs(std::chrono::system_clock::now() + kWaitCap, req,
                                 [&](Job j) { got.push_back(j); })
                  .ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Key, key);
  probe->cleanup();
  EXPECT_EQ(CountFrom(gateway_.Records(), "activate", "default"), 1u);
  EXPECT_EQ(CountFrom(gateway_.Records(), "activated", "default"), 0u);
  EXPECT_EQ(CountFrom(gateway_.Records(), "activate", "late"), 0u);

  // The clean-up of a closed client logs the failure instead of failing.
  cleanup_();
  cleanup_ = nullptr;
  EXPECT_EQ(log_->Matching("zb close error: grpc: the client connection is closing").size(), 1u);
}

// Readiness follows the activation calls and liveness the tasks; the worker's counters and
// gauges follow the calls and the jobs.
TEST_F(WorkerTest, HealthAndMetricsFollowTheActivations) {
  const platform::metrics::Instruments& m = platform::metrics::Global();
  const double failures = m.worker_activation_failures.Value();
  const double activated = m.activated(platform::metrics::Road::kPoll).Value();
  const double held = m.worker_jobs_held.Value();
  const double running = m.worker_jobs_running.Value();
  gateway_.SetFault("ActivateJobs", {3, 0ms});
  Gate gate;
  auto worker = client_->NewJobWorker(Options(), [&](JobClient& c, const Job& j) {
    gate.Enter();
    Complete(c, j);
  });
  EXPECT_TRUE(worker->Liveness().ok());
  ASSERT_TRUE(WaitUntil([&] {
    return worker->Readiness().message() ==
           "rpc error: code = Unavailable desc = injected unavailability";
  })) << worker->Readiness().message();
  EXPECT_GT(m.worker_activation_backoff.Value(), 0);

  // After the three failures a long poll waits for jobs; the jobs come on it.
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "activate") == 4; }, 10s));
  gateway_.AddJobs(Jobs(6));
  ASSERT_TRUE(gate.WaitInside(4, 5s));
  ASSERT_TRUE(WaitUntil([&] { return worker->Readiness().ok(); })) << worker->Readiness().message();
  EXPECT_EQ(m.worker_activation_backoff.Value(), 0);
  ASSERT_TRUE(WaitUntil([&] { return m.worker_jobs_held.Value() == held + 6; }));
  EXPECT_EQ(m.worker_jobs_running.Value(), running + 4);
  EXPECT_TRUE(worker->Liveness().ok());

  gate.Open();
  ASSERT_TRUE(gateway_.WaitRecords([](auto& r) { return Count(r, "complete") == 6; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return m.worker_jobs_held.Value() == held; }));
  EXPECT_EQ(m.worker_jobs_running.Value(), running);
  EXPECT_EQ(m.activated(platform::metrics::Road::kPoll).Value(), activated + 6);
  EXPECT_EQ(m.worker_activation_failures.Value(), failures + 3);

  worker->Close();
  EXPECT_EQ(worker->Liveness().message(), "the job worker is closed");
  EXPECT_EQ(worker->Readiness().message(), "the job worker is stopping");
}

TEST(ActivationReadiness, Table) {
  using platform::flow::ActivationState;
  const std::chrono::milliseconds limit = 30s;
  struct Case {
    const char* name;
    ActivationState state;
    std::string error;  // empty: ready
  };
  const Case cases[] = {
      {"not started", {false, false, false, "", 0ms, false, ""}, "the job worker has not started"},
      {"no answer yet",
       {true, false, false, "", 10ms, false, ""},
       "no activation call has answered yet"},
      {"answered", {true, false, true, "", 10ms, false, ""}, ""},
      {"answered long ago, polling task still coming round",
       {true, false, true, "", 29s, false, ""},
       ""},
      {"last call failed",
       {true, false, true, "rpc error: code = Unavailable desc = x", 10ms, false, ""},
       "rpc error: code = Unavailable desc = x"},
      {"failed before any success",
       {true, false, false, "rpc error: code = Unknown desc = y", 1ms, false, ""},
       "rpc error: code = Unknown desc = y"},
      {"polling task stuck",
       {true, false, true, "", 31s, false, ""},
       "the polling task has not come round for 31000 ms"},
      {"stopping", {true, true, true, "", 10ms, false, ""}, "the job worker is stopping"},
      {"stream open", {true, false, true, "", 10ms, true, ""}, ""},
      {"stream down",
       {true, false, true, "", 10ms, true, "rpc error: code = Unavailable desc = z"},
       "the job stream is down: rpc error: code = Unavailable desc = z"},
      {"no stream kept: its last reason does not count",
       {true, false, true, "", 10ms, false, "z"},
       ""},
      {"a failed activation is named before the stream",
       {true, false, true, "rpc error: code = Unavailable desc = x", 10ms, true, "z"},
       "rpc error: code = Unavailable desc = x"},
      {"stopping with the stream down",
       {true, true, true, "", 10ms, true, "z"},
       "the job worker is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Status s = platform::flow::ActivationReadiness(c.state, limit);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error);
  }
  // One activation call that runs to its deadline is no reason to doubt the polling task.
  EXPECT_GT(platform::flow::ActivationQuietLimit(WorkerOptions{}), WorkerOptions{}.call_deadline);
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
  auto s = zb->client->CompleteJob(Context::Background().WithTimeout(kWaitCap), 1, "{}");
  EXPECT_THAT(s.message(), HasSubstr("code = Unavailable"));
  EXPECT_TRUE(gateway.Records("complete").empty());
  zb->cleanup();
}

}  // namespace
}  // namespace flowtest
