// The job stream beside the polling worker, against the gateway stand-in served in-process.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "fixture.h"
#include "gate.h"
#include "platform/flow/worker.h"
#include "platform/metrics/metrics.h"

namespace flowtest {
namespace {

using platform::Context;
using platform::flow::Job;
using platform::flow::JobClient;
using platform::flow::WorkerOptions;
using platform::metrics::Road;
using ::testing::HasSubstr;

void Complete(JobClient& client, const Job& job) {
  auto s = client.CompleteJob(Context::Background().WithTimeout(kWaitCap), job.Key, job.Variables);
  EXPECT_TRUE(s.ok()) << s.message();
}

std::vector<devgateway::JobDraft> Jobs(int n) {
  std::vector<devgateway::JobDraft> jobs(n);
  for (int i = 0; i < n; ++i) jobs[i].variables = R"({"i":)" + std::to_string(i) + "}";
  return jobs;
}

WorkerOptions StreamOptions() {
  WorkerOptions options;
  options.type = "updateExTableRecord";
  options.stream = true;
  return options;
}

std::size_t Count(const std::vector<json::Value>& records, const std::string& event) {
  return std::count_if(records.begin(), records.end(),
                       [&](const json::Value& r) { return r.value("event", "") == event; });
}

// Hand-outs recorded for `road` ("poll" or "stream").
std::size_t HandedOut(const std::vector<json::Value>& records, const std::string& road) {
  std::size_t n = 0;
  for (const auto& r : records) {
    if (r.value("event", "") == "activated" && r.value("road", "") == road) n += r["jobs"].size();
  }
  return n;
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

// A gateway stand-in with the given options and a workflow client on it.
class StreamTest : public ClientTest {
 protected:
  void Start(devgateway::DevGateway::Options options = {}) {
    gateway_ = std::make_unique<devgateway::DevGateway>(std::move(options));
    ASSERT_TRUE(gateway_->Serve("127.0.0.1:0").ok());
    Connect(gateway_->address());
  }
  void TearDown() override {
    Disconnect();
    if (gateway_) gateway_->Stop();
  }
  bool AwaitRecords(const std::function<bool(const std::vector<json::Value>&)>& pred) {
    return gateway_->WaitRecords(pred, kWaitCap);
  }
  // A streaming worker whose jobs wait at `gate`, then complete.
  std::shared_ptr<platform::flow::JobWorker> StreamingWorker(Gate& gate) {
    return client_->NewJobWorker(StreamOptions(), [&gate](JobClient& c, const Job& j) {
      gate.Enter();
      Complete(c, j);
    });
  }

  std::unique_ptr<devgateway::DevGateway> gateway_;
};

// With the stream on, the worker opens one stream with the worker's settings and keeps polling;
// jobs come down the stream and are counted by road. Without it no stream is opened.
TEST_F(StreamTest, JobsArriveOnTheStreamWhilePollingGoesOn) {
  Start();
  const auto& m = platform::metrics::Global();
  const double streamed = m.activated(Road::kStream).Value();
  auto worker = client_->NewJobWorker(StreamOptions(), Complete);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "stream") == 1; }));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activate") >= 1; }))
      << "polling goes on beside the stream";
  json::Value opened = gateway_->Records("stream").front();
  EXPECT_EQ(opened["type"], "updateExTableRecord");
  EXPECT_EQ(opened["worker"], "default");
  EXPECT_EQ(opened["timeout"], 300000);
  EXPECT_EQ(opened["fetchVariable"], json::Value::array());
  EXPECT_EQ(opened["tenantIds"], json::Value::array()) << "no tenant named unless configured";

  gateway_->AddJobs(Jobs(5));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 5; }));
  const auto records = gateway_->Records();
  EXPECT_EQ(HandedOut(records, "stream"), 5u);
  EXPECT_EQ(HandedOut(records, "poll"), 0u);
  EXPECT_EQ(m.activated(Road::kStream).Value(), streamed + 5);
  EXPECT_TRUE(WaitUntil([&] { return worker->Readiness().ok(); })) << worker->Readiness().message();
  EXPECT_TRUE(worker->streaming());
  worker->Close();
  // Until the gateway sees the stream gone, it would still push to it.
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "streamEnd") == 1; }));

  // The setting off: polling only, and every job comes that way.
  auto polling = client_->NewJobWorker(
      [] {
        WorkerOptions o = StreamOptions();
        o.stream = false;
        return o;
      }(),
      Complete);
  gateway_->AddJobs(Jobs(3));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 8; }));
  EXPECT_EQ(Count(gateway_->Records(), "stream"), 1u);
  EXPECT_EQ(HandedOut(gateway_->Records(), "poll"), 3u);
  EXPECT_FALSE(polling->streaming());
}

// A stream that pushes more than the worker may hold: the worker never holds more than 32 nor
// handles more than 4 at once, the rest wait on the stream, and every job is handled once.
TEST_F(StreamTest, TheHeldLimitHoldsWhenTheStreamPushesMore) {
  Start();
  Gate gate;
  auto worker = StreamingWorker(gate);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "stream") == 1; }));
  auto keys = gateway_->AddJobs(Jobs(80));
  ASSERT_TRUE(gate.WaitInside(4));
  ASSERT_TRUE(WaitUntil([&] { return worker->held() == 32; })) << worker->held();
  // Given time, nothing more is taken in: the gateway has pushed all 80, the worker reads no more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(worker->held(), 32);
  EXPECT_EQ(worker->running(), 4);
  EXPECT_EQ(HandedOut(gateway_->Records(), "stream"), 80u);

  std::atomic<int> most{0};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      int held = worker->held();
      int prev = most.load();
      while (held > prev && !most.compare_exchange_weak(prev, held)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  gate.Open();
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 80; }));
  watching = false;
  watcher.join();
  EXPECT_LE(most.load(), 32);
  EXPECT_LE(gate.max_inside(), 4);
  auto done = Completions(gateway_->Records());
  EXPECT_EQ(done.size(), keys.size());
  for (auto key : keys) EXPECT_EQ(done[key], 1) << key;
  EXPECT_EQ(Count(gateway_->Records(), "fail"), 0u);
}

// A long poll that holds every free place and has brought nothing gives its room up for a job of
// the stream: the call is cancelled and the job handled at once, not when the long poll would
// have ended (an hour here, far beyond the wait's cap). The poller then asks again after its poll
// interval.
TEST_F(StreamTest, AnEmptyLongPollMakesRoomForTheStream) {
  Start();
  auto options = StreamOptions();
  options.request_timeout = 3600s;
  options.call_deadline = 7200s;
  auto worker = client_->NewJobWorker(options, Complete);
  ASSERT_TRUE(
      AwaitRecords([](auto& r) { return Count(r, "stream") == 1 && Count(r, "activate") == 1; }));
  EXPECT_EQ(gateway_->Records("activate").front()["maxJobsToActivate"], 32)
      << "the long poll holds all the room";
  gateway_->AddJobs(Jobs(1));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 1; }))
      << "the stream's job waited for the long poll";
  EXPECT_EQ(HandedOut(gateway_->Records(), "stream"), 1u);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "activate") == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return worker->Readiness().ok(); })) << worker->Readiness().message();
}

// A stream ended by the gateway mid-run is opened again after the activation's back-off, with a
// line, a counted reconnect and readiness naming the stream meanwhile; the jobs it had not
// delivered come back after their timeout, and no job is lost or handled twice.
TEST_F(StreamTest, ABrokenStreamIsReopenedAndNoJobIsLostOrRepeated) {
  devgateway::DevGateway::Options options;
  options.max_job_timeout = 3000ms;
  Start(options);
  const auto& m = platform::metrics::Global();
  const double reconnects = m.worker_stream_reconnects.Value();
  std::atomic<bool> slow{true};
  auto worker = client_->NewJobWorker(StreamOptions(), [&](JobClient& c, const Job& j) {
    if (slow) std::this_thread::sleep_for(5ms);
    Complete(c, j);
  });
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "stream") == 1; }));
  // Large enough that the stream's flow-control window fills and jobs wait at the gateway.
  std::vector<devgateway::JobDraft> drafts = Jobs(100);
  for (auto& d : drafts) d.variables = R"({"pad":")" + std::string(8192, 'x') + R"("})";
  auto keys = gateway_->AddJobs(std::move(drafts));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") >= 10; }));

  // The next three openings are refused: the stream stays down for a few back-off pauses.
  devgateway::Fault refuse;
  refuse.unavailable = 3;
  gateway_->SetFault("StreamActivatedJobs", refuse);
  gateway_->EndStreams(grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(WaitUntil([&] {
    return worker->Readiness().message().find("the job stream is down: ") != std::string::npos;
  })) << worker->Readiness().message();
  slow = false;
  ASSERT_TRUE(AwaitRecords([](auto& r) {
    std::size_t opened = 0;
    for (const auto& x : r) opened += x.value("event", "") == "stream" && x["status"] == "OK";
    return opened == 2;
  }));
  ASSERT_TRUE(AwaitRecords([&](auto& r) { return Completions(r).size() == keys.size(); }));
  EXPECT_TRUE(WaitUntil([&] { return worker->Readiness().ok(); })) << worker->Readiness().message();

  const auto records = gateway_->Records();
  auto done = Completions(records);
  for (auto key : keys) EXPECT_EQ(done[key], 1) << key;
  EXPECT_EQ(Count(records, "fail"), 0u);
  for (const auto& r : records) {
    if (r.value("event", "") == "complete") {
      EXPECT_EQ(r["status"], "OK") << r;
    }
  }
  EXPECT_EQ(m.worker_stream_reconnects.Value(), reconnects + 4) << "three refused, one taken";
  auto lines = log_->Matching(
      "the job stream of type updateExTableRecord for worker default "
      "ended, reopening in ");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("rpc error: code = Unavailable desc = the job stream was ended"));
  EXPECT_THAT(lines[1], HasSubstr("injected unavailability"));
  EXPECT_TRUE(worker->streaming());
}

// A gateway without job streams: one warning line, streaming off for good, polling goes on and
// readiness does not hold the missing stream against the worker.
TEST_F(StreamTest, UnimplementedFallsBackToPolling) {
  devgateway::DevGateway::Options options;
  options.streams_unimplemented = true;
  Start(options);
  auto worker = client_->NewJobWorker(StreamOptions(), Complete);
  ASSERT_TRUE(WaitUntil([&] { return !worker->streaming(); }));
  gateway_->AddJobs(Jobs(4));
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 4; }));
  EXPECT_EQ(HandedOut(gateway_->Records(), "poll"), 4u);
  EXPECT_TRUE(WaitUntil([&] { return worker->Readiness().ok(); })) << worker->Readiness().message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(gateway_->Records(), "stream"), 1u) << "never tried again";
  auto warnings = log_->Matching("does not stream jobs");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("streaming is off until the service restarts, jobs of type "
                                     "updateExTableRecord are polled"));
  EXPECT_THAT(warnings[0], HasSubstr("code = Unimplemented"));
  EXPECT_TRUE(log_->Matching("the job stream of type").empty());
}

// The drain closes the stream before it waits for the running jobs: nothing more is pushed to
// the worker while they finish.
TEST_F(StreamTest, DrainClosesTheStreamFirst) {
  Start();
  Gate gate;
  auto worker = StreamingWorker(gate);
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "stream") == 1; }));
  auto keys = gateway_->AddJobs(Jobs(6));
  ASSERT_TRUE(gate.WaitInside(4));
  auto drained = std::async(std::launch::async, [&] { return worker->Drain(kWaitCap); });
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "streamEnd") == 1; }));
  EXPECT_EQ(gate.entered(), 4) << "the running jobs are still inside";
  auto later = gateway_->AddJobs(Jobs(2));
  gate.Open();
  EXPECT_TRUE(drained.get());
  ASSERT_TRUE(AwaitRecords([](auto& r) { return Count(r, "complete") == 4; }));
  for (auto key : later) {
    EXPECT_EQ(gateway_->Job(key)->state, devgateway::JobState::kActivatable) << key;
  }
  EXPECT_EQ(worker->Readiness().message(), "the job worker is stopping");
}

}  // namespace
}  // namespace flowtest
