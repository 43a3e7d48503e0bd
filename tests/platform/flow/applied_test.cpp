// The applied-once record in a real Redis, single server and cluster.
#include "platform/flow/applied.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/redis/redis.h"
#include "support/log_capture.h"
#include "support/redis_modes.h"
#include "support/service_env.h"
#include "support/wait.h"

namespace platform::flow {
namespace {

using namespace std::chrono_literals;

using velmora::testing::RedisMode;

class AppliedTest : public ::testing::TestWithParam<RedisMode> {
 protected:
  void SetUp() override {
    std::string addrs;
    VELMORA_REQUIRE_SERVICE(GetParam().env, addrs);
    config::Redis cfg = velmora::testing::RedisModeConfig(GetParam(), addrs);
    auto opened = redis::NewRedisDB(cfg);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    redis_ = opened.client;
    cleanup_ = opened.cleanup;
    prefix_ = "applied-test/" + std::to_string(getpid()) + "/" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }

  std::shared_ptr<redis::Client> redis_;
  CleanupFunc cleanup_;
  std::string prefix_;
  Context ctx_ = Context::Background();
};

// A job as the engine hands it out: keys as the engine makes them, large and spread over the
// cluster's slots.
Job EngineJob(int64_t key) {
  Job job;
  job.Key = key;
  job.ProcessInstanceKey = key - 7;
  job.ElementInstanceKey = key - 3;
  job.BpmnProcessId = "order-flow";
  job.ElementId = "update-stock";
  return job;
}

TEST_P(AppliedTest, StoredResultsAreFoundPerJobWithTheirExpiry) {
  auto record = NewRedisAppliedRecord(redis_, prefix_, 3600s);
  const Job jobs[] = {EngineJob(2251799813685249), EngineJob(2251799813685250),
                      EngineJob(4503599627370497)};
  for (const Job& job : jobs) {
    auto none = record->Lookup(ctx_, job);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_FALSE(none->has_value());
  }
  ASSERT_TRUE(record->Store(ctx_, jobs[0], json::Value{{"price", 3}, {"owner", "<Ann>"}}).ok());
  ASSERT_TRUE(record->Store(ctx_, jobs[1], json::Value::object()).ok());

  auto first = record->Lookup(ctx_, jobs[0]);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, (json::Value{{"price", 3}, {"owner", "<Ann>"}}));
  auto empty = record->Lookup(ctx_, jobs[1]);
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ(**empty, json::Value::object());
  EXPECT_FALSE(record->Lookup(ctx_, jobs[2])->has_value());

  // The key expires: a short-lived record is gone after its time.
  auto brief = NewRedisAppliedRecord(redis_, prefix_ + "brief/", 1s);
  ASSERT_TRUE(brief->Store(ctx_, jobs[2], json::Value{{"n", 1}}).ok());
  EXPECT_TRUE(brief->Lookup(ctx_, jobs[2])->has_value());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    auto r = brief->Lookup(ctx_, jobs[2]);
    ASSERT_TRUE(r.ok());
    gone = !r->has_value();
  }
  EXPECT_TRUE(gone) << "the record did not expire";
}

// Keys repeat across engine lifetimes: what another job left under the key, or a record that
// does not say whose it is, is not this job's. Engines with their own prefixes never meet.
TEST_P(AppliedTest, ARecordAnswersOnlyForItsOwnJob) {
  auto record = NewRedisAppliedRecord(redis_, prefix_, 3600s);
  const Job job = EngineJob(2251799813690001);
  Job earlier = job;
  earlier.ProcessInstanceKey += 100;
  ASSERT_TRUE(record->Store(ctx_, earlier, json::Value{{"stale", 1}}).ok());
  auto other = record->Lookup(ctx_, job);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_FALSE(other->has_value());

  // A record in the form written before records named their job.
  const std::string key = prefix_ + std::to_string(job.Key);
  ASSERT_TRUE(redis_->Set(ctx_, key, R"({"price":3})", 60s).ok());
  EXPECT_FALSE(record->Lookup(ctx_, job)->has_value());

  // The new job's own record replaces what was there.
  ASSERT_TRUE(record->Store(ctx_, job, json::Value{{"fresh", true}}).ok());
  EXPECT_EQ(**record->Lookup(ctx_, job), (json::Value{{"fresh", true}}));
  EXPECT_FALSE(record->Lookup(ctx_, earlier)->has_value());

  auto elsewhere = NewRedisAppliedRecord(redis_, prefix_ + "other-engine/", 3600s);
  EXPECT_FALSE(elsewhere->Lookup(ctx_, job)->has_value());
}

// Whatever else lies under a job's key (not JSON, JSON that is no record) is no record: the job
// is handled, and its own record replaces it. Failing the job instead would fail it on every
// attempt until the key expired.
TEST_P(AppliedTest, SomethingElseUnderTheKeyIsNoRecord) {
  auto record = NewRedisAppliedRecord(redis_, prefix_, 3600s);
  const Job job = EngineJob(2251799813690077);
  const std::string key = prefix_ + std::to_string(job.Key);
  velmora::testing::LogCapture log;
  for (const char* stored : {"not json at all", R"({"job":)", "[1,2]", "\"text\"", "42",
                             R"({"result":{"a":1}})", R"({"job":{"bpmnProcessId":"p"}})"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(redis_->Set(ctx_, key, stored, 60s).ok());
    auto found = record->Lookup(ctx_, job);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_FALSE(found->has_value());
    ASSERT_FALSE(log.logs().empty());
    EXPECT_THAT(log.logs().back(), ::testing::StartsWith("warning: 任务执行记录[" + key + "]"));
    log.Clear();
  }
  ASSERT_TRUE(record->Store(ctx_, job, json::Value{{"n", 1}}).ok());
  EXPECT_EQ(**record->Lookup(ctx_, job), (json::Value{{"n", 1}}));
}

// A forgotten record is deleted in the background; what is still queued at Close is deleted
// before Close returns.
TEST_P(AppliedTest, ForgottenRecordsAreDeleted) {
  auto record = NewRedisAppliedRecord(redis_, prefix_, 3600s);
  std::vector<Job> jobs;
  for (int64_t i = 0; i < 40; ++i) jobs.push_back(EngineJob(2251799813700000 + i * 7919));
  for (const Job& job : jobs) ASSERT_TRUE(record->Store(ctx_, job, json::Value{{"n", 1}}).ok());
  auto present = [&](const Job& job) {
    Result<int64_t> n = redis_->Exists(ctx_, {prefix_ + std::to_string(job.Key)});
    return n.ok() ? *n : -1;
  };
  record->Forget(jobs[0]);
  EXPECT_TRUE(velmora::testing::WaitUntil([&] { return present(jobs[0]) == 0; }));
  EXPECT_EQ(present(jobs[1]), 1);

  for (std::size_t i = 1; i < jobs.size(); ++i) record->Forget(jobs[i]);
  record->Close(5s);
  for (const Job& job : jobs) EXPECT_EQ(present(job), 0) << job.Key;
  // After Close nothing more is taken.
  ASSERT_TRUE(record->Store(ctx_, jobs[0], json::Value{{"n", 2}}).ok());
  record->Forget(jobs[0]);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(present(jobs[0]), 1);
}

TEST_P(AppliedTest, AnUnreachableServerIsAPassingFault) {
  config::Redis cfg;
  cfg.Type = GetParam().type;
  cfg.Addrs = {"127.0.0.1:1"};
  auto opened = redis::NewRedisDB(cfg);
  if (!opened.status.ok()) {
    // A cluster client refuses to start without any node: nothing more to see here.
    EXPECT_EQ(opened.status.error().code(), ErrorCode::kUnavailable);
    return;
  }
  auto record = NewRedisAppliedRecord(opened.client, prefix_, 60s);
  auto r = record->Lookup(Context::Background().WithTimeout(5s), EngineJob(1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTransient(r.error())) << r.error().message();
  opened.cleanup();
}

INSTANTIATE_TEST_SUITE_P(Modes, AppliedTest, velmora::testing::RedisModes(),
                         velmora::testing::RedisModeName);

}  // namespace
}  // namespace platform::flow
