#include "tools/devgateway/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "proto/gateway.grpc.pb.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/devgateway/control.h"

namespace devgateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::kWaitCap;
using velmora::testing::TempDir;
using velmora::testing::WaitUntil;

// A raw gRPC peer of the stand-in, one call at a time.
class Peer {
 public:
  // Calls share one channel, which reconnects by itself. A peer can therefore go on being used
  // after the gateway was stopped and served again.
  explicit Peer(const std::string& address)
      : stub_(gateway_protocol::Gateway::NewStub(
            grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {}

  struct Activation {
    grpc::Status status;
    std::vector<gateway_protocol::ActivatedJob> jobs;
  };
  // `timeout_ms` is how long a job is held for the worker, `long_poll_ms` how long the call may
  // wait for one; the tests pass -1 for an answer at once. An empty `fetch` asks for all
  // variables, an empty `tenants` for the default tenant's jobs.
  Activation Activate(const std::string& worker, int max, int64_t timeout_ms, int64_t long_poll_ms,
                      std::vector<std::string> fetch = {}, std::string type = "updateExTableRecord",
                      std::vector<std::string> tenants = {}) {
    grpc::ClientContext ctx;
    // A cap for the test's sake: a poll that is never answered ends with an error status instead
    // of hanging the run.
    ctx.set_deadline(std::chrono::system_clock::now() + kWaitCap);
    gateway_protocol::ActivateJobsRequest req;
    req.set_type(type);
    req.set_worker(worker);
    req.set_timeout(timeout_ms);
    req.set_maxjobstoactivate(max);
    req.set_requesttimeout(long_poll_ms);
    for (auto& f : fetch) req.add_fetchvariable(f);
    for (auto& t : tenants) req.add_tenantids(t);
    Activation out;
    auto reader = stub_->ActivateJobs(&ctx, req);
    gateway_protocol::ActivateJobsResponse resp;
    // The answer is a stream of batches, each with any number of jobs. Finish gives the status
    // only once Read has returned false, so the loop must drain the stream first.
    while (reader->Read(&resp)) {
      for (const auto& j : resp.jobs()) out.jobs.push_back(j);
    }
    out.status = reader->Finish();
    return out;
  }
  // The request names the job by key and carries no worker name. Where a record of it shows a
  // worker, the gateway has filled that in from the activation.
  grpc::Status Complete(int64_t key, const std::string& variables) {
    grpc::ClientContext ctx;
    gateway_protocol::CompleteJobRequest req;
    req.set_jobkey(key);
    req.set_variables(variables);
    gateway_protocol::CompleteJobResponse resp;
    return stub_->CompleteJob(&ctx, req, &resp);
  }
  // `retries` is the number left from now on, not a number to subtract. `backoff` is in
  // milliseconds and delays the next hand-out.
  grpc::Status Fail(int64_t key, int retries, const std::string& message, int64_t backoff = 0) {
    grpc::ClientContext ctx;
    gateway_protocol::FailJobRequest req;
    req.set_jobkey(key);
    req.set_retries(retries);
    req.set_errormessage(message);
    req.set_retrybackoff(backoff);
    gateway_protocol::FailJobResponse resp;
    return stub_->FailJob(&ctx, req, &resp);
  }

  // One job stream, read by the test job by job.
  class Stream {
   public:
    // Returns once the call is started, which can be before the gateway knows the stream. Tests
    // wait with StreamsOpen before they rely on it.
    Stream(gateway_protocol::Gateway::Stub& stub, const std::string& worker, int64_t timeout_ms,
           const std::vector<std::string>& tenants) {
      gateway_protocol::StreamActivatedJobsRequest req;
      req.set_type("updateExTableRecord");
      req.set_worker(worker);
      req.set_timeout(timeout_ms);
      for (const auto& t : tenants) req.add_tenantids(t);
      reader_ = stub.StreamActivatedJobs(&ctx_, req);
    }
    // A test that leaves early still ends its stream, so the gateway is not left with an open
    // call.
    ~Stream() { Cancel(); }
    // The next job pushed; nullopt once the stream has ended.
    std::optional<gateway_protocol::ActivatedJob> Next() {
      // Read blocks until a job is pushed or the stream ends. Ask for a job only when one is due,
      // or the test waits for good.
      gateway_protocol::ActivatedJob job;
      if (!reader_->Read(&job)) return std::nullopt;
      return job;
    }
    // Only asks for the end; the gateway notices a little later. Cancelling twice is harmless, as
    // happens when a test cancels and the destructor follows.
    void Cancel() { ctx_.TryCancel(); }
    // For use after Next has returned nullopt; it tells why the stream ended.
    grpc::Status Finish() { return reader_->Finish(); }

   private:
    // Declared before reader_ and so destroyed after it: the reader uses the context as long as it
    // lives.
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReader<gateway_protocol::ActivatedJob>> reader_;
  };
  std::unique_ptr<Stream> OpenStream(const std::string& worker, int64_t timeout_ms = 60000,
                                     const std::vector<std::string>& tenants = {}) {
    return std::make_unique<Stream>(*stub_, worker, timeout_ms, tenants);
  }

 private:
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
};

// Leaves type, key, retries and tenant at their defaults. The default type is the one Peer asks
// for, so these jobs reach a plain Activate or OpenStream.
JobDraft Draft(std::string variables = "{}") {
  JobDraft s;
  s.bpmnProcessId = "proc";
  s.elementId = "node";
  s.customHeaders = R"({"config":"{}"})";
  s.variables = std::move(variables);
  return s;
}

class DevGatewayTest : public ::testing::Test {
 protected:
  // Port 0 gives each test a gateway on a free port, with no jobs or records from other tests.
  void SetUp() override { ASSERT_TRUE(gw_.Serve("127.0.0.1:0").ok()); }
  DevGateway gw_;
};

TEST_F(DevGatewayTest, HandsOutAtMostTheJobsAskedFor) {
  // The keys come back in the order of the drafts, which is what lets tests name a job by its
  // index.
  auto keys = gw_.AddJobs({Draft(), Draft(), Draft(), Draft(), Draft()});
  Peer peer(gw_.address());
  auto first = peer.Activate("w", 2, 60000, -1);
  ASSERT_TRUE(first.status.ok());
  ASSERT_EQ(first.jobs.size(), 2u);
  EXPECT_EQ(first.jobs[0].key(), keys[0]);
  EXPECT_EQ(first.jobs[0].worker(), "w");
  EXPECT_EQ(first.jobs[0].retries(), 3);
  EXPECT_EQ(first.jobs[0].bpmnprocessid(), "proc");
  EXPECT_EQ(first.jobs[0].customheaders(), R"({"config":"{}"})");
  EXPECT_GT(first.jobs[0].deadline(), 0);
  // Asks for ten and gets the three that are left of five, without waiting for more.
  EXPECT_EQ(peer.Activate("w", 10, 60000, -1).jobs.size(), 3u);
  // All five are now held for 60 seconds, so nothing is free.
  EXPECT_TRUE(peer.Activate("w", 10, 60000, -1).jobs.empty());
  // Other types are not handed out.
  gw_.AddJobs({Draft()});
  // A new job is waiting at this point, so the empty answer is due to the type alone.
  EXPECT_TRUE(peer.Activate("w", 10, 60000, -1, {}, "other").jobs.empty());
  // Zero is refused, as the engine does.
  EXPECT_EQ(peer.Activate("w", 0, 60000, -1).status.error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(DevGatewayTest, LongPollWaitsForJobs) {
  Peer peer(gw_.address());
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.Activate("w", 5, 60000, 300).jobs.empty());
  // Ten milliseconds less than the 300 asked for, to allow for differences between clocks and
  // timers.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);

  // A job added while the poll waits is handed out at once: the long poll itself outlasts the
  // call's deadline.
  std::thread later([&] {
    // The first poll left one record, so the second record shows that the next poll has arrived.
    // Adding the job earlier would not test the waiting.
    EXPECT_TRUE(gw_.WaitRecords([](auto& r) { return r.size() >= 2; }, kWaitCap));
    gw_.AddJobs({Draft()});
  });
  auto got = peer.Activate("w", 5, 60000, 3600000);
  later.join();
  // An OK status shows that the job ended the poll. Had the call's deadline ended it, the status
  // would be an error.
  EXPECT_TRUE(got.status.ok()) << got.status.error_message();
  EXPECT_EQ(got.jobs.size(), 1u);
}

// A job neither completed nor failed goes out again after its timeout, never to two workers at
// once; a completion of the first activation after that is refused.
TEST_F(DevGatewayTest, JobTimeoutHandsTheJobOutAgain) {
  auto keys = gw_.AddJobs({Draft()});
  Peer a(gw_.address()), b(gw_.address());
  ASSERT_EQ(a.Activate("a", 1, 300, -1).jobs.size(), 1u);
  // Asked at once, within the 300 ms in which the job still belongs to the first worker.
  EXPECT_TRUE(b.Activate("b", 1, 300, -1).jobs.empty());
  // Waits for the 300 ms job timeout to pass.
  auto again = b.Activate("b", 1, 60000, 30000);
  ASSERT_EQ(again.jobs.size(), 1u);
  EXPECT_EQ(again.jobs[0].key(), keys[0]);
  // The count goes up with each hand-out: once for a, once for b.
  EXPECT_EQ(gw_.Job(keys[0])->activations, 2);
  EXPECT_EQ(gw_.Records("timeout").size(), 1u);
  // b answers first. The request carries only the key, so a's later call is refused because the
  // job is no longer active.
  EXPECT_TRUE(b.Complete(keys[0], "{}").ok());
  EXPECT_EQ(a.Complete(keys[0], "{}").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(gw_.Job(keys[0])->state, JobState::kCompleted);
}

TEST_F(DevGatewayTest, ConcurrentPollsNeverShareAJob) {
  std::vector<std::thread> pollers;
  std::atomic<int> got{0}, answered{0};
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&, i] {
      Peer p(gw_.address());
      // Each poll would take up to three jobs and wait an hour. The count is added only after the
      // call has returned.
      got += static_cast<int>(p.Activate("w" + std::to_string(i), 3, 60000, 3600000).jobs.size());
      ++answered;
    });
  }
  // All eight wait before the jobs come.
  ASSERT_TRUE(gw_.WaitRecords([](auto& r) { return r.size() >= 8; }, kWaitCap));
  gw_.AddJobs({Draft(), Draft(), Draft(), Draft(), Draft()});
  // Waits for the jobs to reach the pollers before the gateway is stopped, as stopping could
  // otherwise cut off an answer.
  EXPECT_TRUE(WaitUntil([&] { return got.load() >= 5; }));
  // The polls left without jobs end with the server.
  gw_.Stop();
  for (auto& t : pollers) t.join();
  // Checked again after the joins, when no thread can add to it. A job handed out twice would make
  // it more than five.
  EXPECT_EQ(got.load(), 5);
  EXPECT_GE(answered.load(), 2) << "five jobs need at least two polls of three";
  for (const auto& job : gw_.Jobs()) EXPECT_EQ(job.activations, 1);
}

TEST_F(DevGatewayTest, FailureWithAndWithoutRetries) {
  auto keys = gw_.AddJobs({Draft(), Draft()});
  Peer peer(gw_.address());
  ASSERT_EQ(peer.Activate("w", 2, 60000, -1).jobs.size(), 2u);
  // No retries left makes the job failed for good, and it is not handed out again.
  EXPECT_TRUE(peer.Fail(keys[0], 0, "gone for good").ok());
  EXPECT_TRUE(peer.Fail(keys[1], 2, "try again", 300).ok());
  EXPECT_EQ(gw_.Job(keys[0])->state, JobState::kFailed);
  EXPECT_TRUE(peer.Activate("w", 2, 60000, -1).jobs.empty()) << "retry back-off not over";
  // The poll may wait 2000 ms and so outlasts the 300 ms back-off. Only the second job comes back,
  // with the two retries it was given.
  auto again = peer.Activate("w", 2, 60000, 2000);
  ASSERT_EQ(again.jobs.size(), 1u);
  EXPECT_EQ(again.jobs[0].key(), keys[1]);
  EXPECT_EQ(again.jobs[0].retries(), 2);

  auto fails = gw_.Records("fail");
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0]["errorMessage"], "gone for good");
  EXPECT_EQ(fails[0]["retries"], 0);
  EXPECT_EQ(fails[1]["retryBackOff"], 300);
  // Fail sends no worker name; the gateway knows it from the activation.
  EXPECT_EQ(fails[1]["worker"], "w");
  EXPECT_EQ(peer.Fail(999, 1, "x").error_code(), grpc::StatusCode::NOT_FOUND);
  // A refused call is recorded too, with the status it was answered with.
  EXPECT_EQ(gw_.Records("fail").back()["status"], "NOT_FOUND");
}

TEST_F(DevGatewayTest, RecordsWhatWorkersSend) {
  // The number is 2^53 + 1, which a double cannot hold: passing through one would give
  // 9007199254740992. The angle brackets would show an encoder that escapes them. Both make sure
  // the text is passed on unchanged.
  const std::string vars = R"({"big":9007199254740993,"s":"<x>"})";
  auto keys = gw_.AddJobs({Draft(vars)});
  Peer peer(gw_.address());
  auto got = peer.Activate("w", 1, 60000, -1);
  ASSERT_EQ(got.jobs.size(), 1u);
  EXPECT_EQ(got.jobs[0].variables(), vars);
  ASSERT_TRUE(peer.Complete(keys[0], R"({"big":9007199254740993})").ok());
  auto done = gw_.Records("complete");
  ASSERT_EQ(done.size(), 1u);
  // Compared as text, for the same reason as the variables handed out.
  EXPECT_EQ(done[0]["variables"], R"({"big":9007199254740993})");
  EXPECT_EQ(done[0]["status"], "OK");
  EXPECT_EQ(done[0]["worker"], "w");
  auto act = gw_.Records("activate");
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act[0]["worker"], "w");
  EXPECT_EQ(act[0]["maxJobsToActivate"], 1);
  EXPECT_EQ(act[0]["timeout"], 60000);
  EXPECT_EQ(act[0]["requestTimeout"], -1);
}

TEST_F(DevGatewayTest, FetchesOnlyTheVariablesAskedFor) {
  gw_.AddJobs({Draft(R"({"a":1,"b":2,"c":3})")});
  Peer peer(gw_.address());
  // A name that the job does not have is left out of the answer and is no error.
  auto got = peer.Activate("w", 1, 60000, -1, {"a", "c", "zz"});
  ASSERT_EQ(got.jobs.size(), 1u);
  EXPECT_EQ(got.jobs[0].variables(), R"({"a":1,"c":3})");
}

TEST_F(DevGatewayTest, InjectedFaults) {
  gw_.AddJobs({Draft()});
  // The next two calls are refused, without delay. UNAVAILABLE is the code when the fault names
  // none.
  gw_.SetFault("ActivateJobs", {2, 0ms});
  Peer peer(gw_.address());
  EXPECT_EQ(peer.Activate("w", 1, 60000, -1).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(peer.Activate("w", 1, 60000, -1).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The refused calls took nothing: the job is still there for the third.
  auto got = peer.Activate("w", 1, 60000, -1);
  ASSERT_EQ(got.jobs.size(), 1u);

  // Zero refusals and a delay: the call succeeds, only later.
  gw_.SetFault("CompleteJob", {0, 400ms});
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.Complete(got.jobs[0].key(), "{}").ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 390ms);
}

// The streams that `gw` has open, once it has recorded `n` of them.
bool StreamsOpen(const DevGateway& gw, std::size_t n) {
  // Looks at all records each time: streams opened with OK less streams ended. Refused streams
  // have another status and do not count. Waiting for 0 is true at once if no stream was ever
  // recorded, so wait for the opening first. Returns false if the number is not reached within
  // kWaitCap.
  return gw.WaitRecords(
      [n](auto& records) {
        std::size_t open = 0;
        for (const auto& r : records) {
          if (r.value("event", "") == "stream" && r.value("status", "") == "OK") ++open;
          if (r.value("event", "") == "streamEnd") --open;
        }
        return open == n;
      },
      kWaitCap);
}

// Jobs go down the open streams of their type, in turn, and an activation gets none of them;
// once the streams are gone, jobs wait for activations again.
TEST_F(DevGatewayTest, StreamsTakeJobsInTurnBeforeActivations) {
  Peer peer(gw_.address());
  auto a = peer.OpenStream("a");
  auto b = peer.OpenStream("b");
  // Both streams must be known before the jobs are added, or the jobs would not be shared between
  // them.
  ASSERT_TRUE(StreamsOpen(gw_, 2));
  auto keys = gw_.AddJobs({Draft(), Draft(), Draft(), Draft()});
  // The jobs went to the streams as they were added, so nothing is left for a poll, even before
  // the streams are read.
  EXPECT_TRUE(peer.Activate("poller", 10, 60000, -1).jobs.empty());
  std::vector<int64_t> to_a, to_b;
  for (int i = 0; i < 2; ++i) {
    auto from_a = a->Next();
    auto from_b = b->Next();
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(from_a->worker(), "a");
    EXPECT_EQ(from_a->bpmnprocessid(), "proc");
    EXPECT_GT(from_a->deadline(), 0);
    to_a.push_back(from_a->key());
    to_b.push_back(from_b->key());
  }
  // In turn: the first stream opened takes the first job.
  EXPECT_THAT(to_a, ElementsAre(keys[0], keys[2]));
  EXPECT_THAT(to_b, ElementsAre(keys[1], keys[3]));
  EXPECT_EQ(gw_.Job(keys[1])->worker, "b");
  EXPECT_EQ(gw_.Job(keys[1])->state, JobState::kActivated);
  // A job from a stream is completed by the same call as one from a poll.
  EXPECT_TRUE(peer.Complete(keys[1], "{}").ok());
  // The hand-outs are recorded by road.
  auto pushed = gw_.Records("activated");
  // Jobs pushed down a stream are recorded one by one, four records for four jobs.
  ASSERT_EQ(pushed.size(), 4u);
  for (const auto& r : pushed) EXPECT_EQ(r["road"], "stream") << r;

  a->Cancel();
  b->Cancel();
  // Cancelling takes a moment to reach the gateway. A job added before that could still go down a
  // stream nobody reads.
  ASSERT_TRUE(StreamsOpen(gw_, 0));
  gw_.AddJobs({Draft()});
  EXPECT_EQ(peer.Activate("poller", 10, 60000, -1).jobs.size(), 1u);
}

// As an engine with multi-tenancy: an activation or a stream gets only the jobs of the tenants its
// request names, the default tenant's when it names none; a job that names no tenant is the
// default tenant's. The records show the tenants each request named.
TEST_F(DevGatewayTest, TenantsChooseTheJobsHandedOut) {
  auto drafted = [](std::string tenant) {
    JobDraft d = Draft();
    d.tenantId = std::move(tenant);
    return d;
  };
  // The positions matter below: t1 has 0 and 5, t2 has 1, t3 has 4, and 2 and 3 belong to the
  // default tenant.
  const auto keys = gw_.AddJobs(
      {drafted("t1"), drafted("t2"), drafted(""), Draft(), drafted("t3"), drafted("t1")});
  Peer peer(gw_.address());
  // A set, because these checks are about which jobs are handed out and not about their order.
  auto handed = [](const Peer::Activation& got) {
    std::set<int64_t> out;
    for (const auto& j : got.jobs) out.insert(j.key());
    return out;
  };
  const std::string type = "updateExTableRecord";
  EXPECT_EQ(handed(peer.Activate("w", 10, 60000, -1)), (std::set<int64_t>{keys[2], keys[3]}));
  auto t1 = peer.Activate("w", 10, 60000, -1, {}, type, {"t1"});
  EXPECT_EQ(handed(t1), (std::set<int64_t>{keys[0], keys[5]}));
  for (const auto& j : t1.jobs) EXPECT_EQ(j.tenantid(), "t1");

  // A stream of t2 takes the t2 jobs only; the t3 job waits for a request that names t3.
  auto stream = peer.OpenStream("s", 60000, {"t2", "t4"});
  ASSERT_TRUE(StreamsOpen(gw_, 1));
  auto pushed = stream->Next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->key(), keys[1]);
  EXPECT_EQ(pushed->tenantid(), "t2");
  // Added while the stream is open: the t4 job goes down it at once, the t3 job stays behind.
  const auto later = gw_.AddJobs({drafted("t4"), drafted("t3")});
  pushed = stream->Next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->key(), later[0]);
  EXPECT_EQ(gw_.Job(keys[4])->state, JobState::kActivatable);
  EXPECT_EQ(gw_.Job(later[1])->state, JobState::kActivatable);
  // Takes the old and the new t3 job. Naming t9, which has no jobs, changes nothing.
  EXPECT_EQ(handed(peer.Activate("w", 10, 60000, -1, {}, type, {"t3", "t9"})),
            (std::set<int64_t>{keys[4], later[1]}));

  auto activations = gw_.Records("activate");
  ASSERT_EQ(activations.size(), 3u);
  // A request that names no tenant is recorded with an empty array, not without the field.
  EXPECT_EQ(activations[0]["tenantIds"], json::Value::array());
  EXPECT_EQ(activations[1]["tenantIds"], json::Value::array({"t1"}));
  EXPECT_EQ(activations[2]["tenantIds"], json::Value::array({"t3", "t9"}));
  auto streams = gw_.Records("stream");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["tenantIds"], json::Value::array({"t2", "t4"}));
}

// Jobs pushed to a stream whose reader went away before taking them, and jobs read but never
// answered, are handed out again once their job timeout has passed, and only then.
TEST_F(DevGatewayTest, AStreamGoneGivesItsJobsBackAfterTheirTimeout) {
  Peer peer(gw_.address());
  auto stream = peer.OpenStream("s", 500);
  ASSERT_TRUE(StreamsOpen(gw_, 1));
  auto keys = gw_.AddJobs({Draft(), Draft(), Draft()});
  // Reads one job of three. The other two were pushed but stay unread, so both kinds of loss are
  // covered.
  auto first = stream->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key(), keys[0]);
  stream->Cancel();
  ASSERT_TRUE(StreamsOpen(gw_, 0));
  EXPECT_TRUE(peer.Activate("poller", 10, 60000, -1).jobs.empty())
      << "the pushed jobs are still activated";
  // The long poll outlasts the 500 ms job timeout.
  std::set<int64_t> again;
  // The jobs need not come back together, and a poll answers as soon as it has one, so it may take
  // several. The 60 second hold keeps jobs already collected from being handed out again
  // meanwhile.
  while (again.size() < keys.size()) {
    auto got = peer.Activate("poller", 10, 60000, 5000);
    // Also ends the loop if a job never comes back.
    ASSERT_FALSE(got.jobs.empty());
    for (const auto& j : got.jobs) again.insert(j.key());
  }
  EXPECT_EQ(again, std::set<int64_t>(keys.begin(), keys.end()));
  EXPECT_EQ(gw_.Records("timeout").size(), 3u);
  // Two activations each: the push down the stream and the poll. A push counts even if nobody read
  // the job.
  for (auto key : keys) EXPECT_EQ(gw_.Job(key)->activations, 2);
}

// Ended by the gateway: the reader sees the code, and the undelivered jobs wait for their timeout.
TEST_F(DevGatewayTest, EndStreamsEndsThemWithTheCode) {
  Peer peer(gw_.address());
  auto stream = peer.OpenStream("s");
  ASSERT_TRUE(StreamsOpen(gw_, 1));
  gw_.EndStreams(grpc::StatusCode::UNAVAILABLE);
  // The stream has to end before its status can be asked for.
  EXPECT_FALSE(stream->Next());
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(StreamsOpen(gw_, 0));
}

// A gateway without job streams, played on request, refuses them as unknown; so does a fault.
TEST(DevGateway, StreamsAreRefusedWhenAsked) {
  struct Case {
    const char* name;
    bool unimplemented;
    grpc::StatusCode want;
  };
  // Both cases set the same fault. With streams switched off the answer is still UNIMPLEMENTED, so
  // that option comes before the fault.
  for (const Case& c : {Case{"without streams", true, grpc::StatusCode::UNIMPLEMENTED},
                        Case{"refused by a fault", false, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    DevGateway::Options options;
    options.streams_unimplemented = c.unimplemented;
    DevGateway gw(options);
    ASSERT_TRUE(gw.Serve("127.0.0.1:0").ok());
    Fault fault;
    // Refuses one call, with the code set next in place of the usual UNAVAILABLE.
    fault.unavailable = 1;
    fault.code = grpc::StatusCode::RESOURCE_EXHAUSTED;
    gw.SetFault("StreamActivatedJobs", fault);
    Peer peer(gw.address());
    auto stream = peer.OpenStream("s");
    EXPECT_FALSE(stream->Next()) << c.name;
    EXPECT_EQ(stream->Finish().error_code(), c.want) << c.name;
    auto opened = gw.Records("stream");
    // A refused stream leaves a record as well, with the name of its code as status.
    ASSERT_EQ(opened.size(), 1u) << c.name;
    EXPECT_EQ(opened[0]["status"], CodeName(c.want)) << c.name;
  }
}

TEST(DevGateway, StopKeepsTheJobsForTheNextServe) {
  // On a port that no bind to port 0 elsewhere can take while the gateway is away.
  DevGateway gw;
  ASSERT_NE(velmora::testing::StartOnFreePort(
                [&](int port) { return gw.Serve("127.0.0.1:" + std::to_string(port)).ok(); }),
            0);
  auto keys = gw.AddJobs({Draft(), Draft()});
  Peer peer(gw.address());
  // Takes the first job and holds it for 60 seconds, which is longer than the restart should last.
  ASSERT_EQ(peer.Activate("w", 1, 60000, -1).jobs.size(), 1u);
  const int port = gw.port();
  gw.Stop();
  EXPECT_FALSE(gw.serving());
  // The same call that worked before now fails, so the port is really closed.
  EXPECT_EQ(peer.Activate("w", 1, 60000, -1).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(gw.Serve("").ok());
  // The peer knows only the old address, so the gateway must return to the same port.
  EXPECT_EQ(gw.port(), port);
  // The peer's channel reconnects on its own schedule: ask until it has.
  Peer::Activation got;
  // A poll that fails to connect brings no jobs and is tried again. The last answer is kept for
  // the checks below.
  ASSERT_TRUE(WaitUntil([&] {
    got = peer.Activate("w", 5, 60000, -1);
    return !got.jobs.empty();
  }));
  ASSERT_EQ(got.jobs.size(), 1u);
  // Only the second job is free: the first is still held by its activation from before the stop.
  EXPECT_EQ(got.jobs[0].key(), keys[1]);
}

// An engine whose data is new counts its keys from the start again; two stand-ins given the same
// first key play an engine and its successor. Without one, runs do not share keys.
TEST(DevGateway, AFirstKeyPlaysAnEngineStartedAfresh) {
  DevGateway::Options options;
  // The first job gets 2251799813685249 and the next one more. The 1 is an int64_t because
  // shifting a plain int by 51 is undefined.
  options.first_key = (int64_t{1} << 51) + 1;
  DevGateway earlier(options), later(options);
  const auto first = earlier.AddJobs({Draft(), Draft()});
  const auto second = later.AddJobs({Draft(), Draft()});
  EXPECT_EQ(first, (std::vector<int64_t>{options.first_key, options.first_key + 1}));
  // Equal keys for different jobs: whoever remembers jobs by key has to expect this after an
  // engine starts afresh.
  EXPECT_EQ(second, first);
  DevGateway other;
  EXPECT_NE(other.AddJobs({Draft()}).front(), options.first_key);
}

// A port is one stand-in's: a second one refuses it instead of sharing it.
TEST(DevGateway, APortIsNotShared) {
  DevGateway first, second;
  ASSERT_TRUE(first.Serve("127.0.0.1:0").ok());
  // The second is given the exact address the first is listening on.
  EXPECT_FALSE(second.Serve(first.address()).ok());
}

TEST(ParseJobs, FormsAndErrors) {
  // A single job as an object. Headers and variables are given as JSON and kept as text, with the
  // large number intact.
  auto one = ParseJobs(*json::Decode(
      R"({"type":"t","bpmnProcessId":"p","elementId":"e","retries":1,"key":77,
          "customHeaders":{"config":"{\"a\":1}"},"variables":{"b":9007199254740993}})"));
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].type, "t");
  EXPECT_EQ((*one)[0].key, 77);
  EXPECT_EQ((*one)[0].retries, 1);
  EXPECT_EQ((*one)[0].customHeaders, R"({"config":"{\"a\":1}"})");
  EXPECT_EQ((*one)[0].variables, R"({"b":9007199254740993})");

  // The raw fields take their text as it is, even if it is not valid JSON, so a worker can be
  // given broken input. The empty object shows the defaults.
  auto raw = ParseJobs(*json::Decode(R"([{"customHeadersRaw":"{oops","variablesRaw":"[1]"},{}])"));
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->size(), 2u);
  EXPECT_EQ((*raw)[0].customHeaders, "{oops");
  EXPECT_EQ((*raw)[0].variables, "[1]");
  EXPECT_EQ((*raw)[1].type, "updateExTableRecord");
  EXPECT_EQ((*raw)[1].retries, 3);

  // The third form, a list under "jobs", after the single object and the plain list.
  auto wrapped = ParseJobs(*json::Decode(R"({"jobs":[{},{},{}]})"));
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->size(), 3u);

  // ToJSON reads back whole.
  auto back = ParseJobs(ToJSON((*one)[0]));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0].variables, (*one)[0].variables);
  EXPECT_EQ((*back)[0].key, 77);

  // One mistake each: a job that is no object, variables that are text, retries that are no
  // number, and raw headers that are no string.
  for (const char* bad :
       {R"([1])", R"({"variables":"text"})", R"({"retries":"x"})", R"({"customHeadersRaw":{}})"}) {
    EXPECT_FALSE(ParseJobs(*json::Decode(bad)).ok()) << bad;
  }
}

// Writes `text` into `name` inside the directory; returns the file's path.
std::string Write(const TempDir& dir, const std::string& name, const std::string& text) {
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before the path is returned.
  std::ofstream(dir.File(name)) << text;
  return dir.File(name);
}

TEST(LoadJobs, FileAndDirectory) {
  TempDir dir("devgateway-test");
  // Written before a.json, yet a.json is loaded first: the order is that of the file names, and
  // within a file that of its list.
  Write(dir, "b.json", R"([{"bpmnProcessId":"b1"},{"bpmnProcessId":"b2"}])");
  Write(dir, "a.json", R"({"bpmnProcessId":"a"})");
  // Only .json files are read; this one would otherwise make the load fail.
  Write(dir, "notes.txt", "not a job");
  auto all = LoadJobs(dir.path());
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].bpmnProcessId, "a");
  EXPECT_EQ((*all)[2].bpmnProcessId, "b2");
  EXPECT_EQ(LoadJobs(dir.path() + "/b.json")->size(), 2u);
  // One broken file fails the whole directory, and the message must name it.
  Write(dir, "c.json", "{broken");
  auto broken = LoadJobs(dir.path());
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), HasSubstr("c.json"));
  EXPECT_FALSE(LoadJobs(dir.path() + "/missing.json").ok());
}

TEST(ControlServer, Endpoints) {
  DevGateway gw;
  ASSERT_TRUE(gw.Serve("127.0.0.1:0").ok());
  // Works on the gateway it is given, so the gateway is declared first and outlives it.
  ControlServer control(gw);
  ASSERT_TRUE(control.Start("127.0.0.1", 0).ok());
  const std::string addr = "127.0.0.1:" + std::to_string(control.port());

  // Goes over HTTP to the control server and returns the keys that the gateway gave the jobs.
  auto keys = SubmitJobs(addr, json::Value::array({json::Value{{"bpmnProcessId", "x"}}}));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);

  httplib::Client http("127.0.0.1", control.port());
  auto jobs = http.Get("/jobs");
  ASSERT_TRUE(jobs);
  auto list = *json::Decode(jobs->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["key"], (*keys)[0]);
  EXPECT_EQ(list[0]["state"], "activatable");

  // Set over HTTP, felt over gRPC: the next activation is refused.
  auto fault =
      http.Post("/faults", R"({"method":"ActivateJobs","unavailable":1})", "application/json");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 200);
  Peer peer(gw.address());
  EXPECT_EQ(peer.Activate("w", 1, 1000, -1).status.error_code(), grpc::StatusCode::UNAVAILABLE);

  auto bad = http.Post("/jobs", "{nope", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto records = http.Get("/records");
  ASSERT_TRUE(records);
  // The only activation so far was the refused one, so this finds its record.
  EXPECT_THAT(records->body, HasSubstr(R"("event":"activate")"));
  auto health = http.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ((*json::Decode(health->body))["gateway"], gw.address());
}

// The command as scripts and the end-to-end tests use it.
TEST(Command, ServesJobsFromFilesAndRecordsCalls) {
  TempDir dir("devgateway-test");
  const std::string jobs = Write(dir, "jobs.json", R"([{"bpmnProcessId":"cli"}])");
  const std::string more = Write(dir, "more.json", R"({"bpmnProcessId":"more"})");
  const std::string ready = dir.path() + "/ready";
  const std::string record = dir.path() + "/record.jsonl";
  // The shell starts the gateway in the background and prints its process id. The gateway's own
  // output goes to a file, so the pipe carries only the id and pclose does not wait for the
  // gateway to end.
  const std::string cmd = std::string(DEVGATEWAY_BIN) + " --listen 127.0.0.1:0 --jobs " + jobs +
                          " --record " + record + " --ready-file " + ready +
                          " --fault Topology:1 > " + dir.path() + "/out 2>&1 & echo $!";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  long pid = 0;
  ASSERT_EQ(fscanf(p, "%ld", &pid), 1);
  pclose(p);

  // The addresses it actually listens on, written once it listens.
  json::Value addrs;
  // The file may not exist yet or may be half written. Either way the line does not decode, and
  // the next round tries again.
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(ready);
    std::string line;
    auto decoded = std::getline(in, line) ? json::Decode(line) : json::Decode("");
    if (decoded.ok()) addrs = *decoded;
    return addrs.is_object();
  })) << "no ready line";
  const std::string control = addrs["control"];
  const std::string submit = std::string(DEVGATEWAY_BIN) + " submit --control " + control + " " +
                             more + " > " + dir.path() + "/submitted";
  // Waits for the submit command to end, so the second job is in before the activation below.
  EXPECT_EQ(std::system(submit.c_str()), 0);

  Peer peer(addrs["gateway"].get<std::string>());
  auto got = peer.Activate("w", 5, 60000, -1);
  // One poll gets both the job from the --jobs file and the submitted one, in the order they were
  // added.
  ASSERT_EQ(got.jobs.size(), 2u);
  EXPECT_EQ(got.jobs[0].bpmnprocessid(), "cli");
  EXPECT_EQ(got.jobs[1].bpmnprocessid(), "more");
  ASSERT_TRUE(peer.Complete(got.jobs[0].key(), R"({"x":1})").ok());

  // Each record is written out before the call it records is answered.
  kill(static_cast<pid_t>(pid), SIGTERM);
  std::ifstream in(record);
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    events.push_back((*json::Decode(line))["event"].get<std::string>());
  }
  // One "add" for the file's job and one for the submitted job. The poll then leaves one
  // "activate" for the request and a single "activated" for the two jobs it got.
  EXPECT_THAT(events, ElementsAre("add", "add", "activate", "activated", "complete"));
}

}  // namespace
}  // namespace devgateway
