// The applied-once record in a real Redis, single server and cluster.
#include "platform/flow/applied.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/redis/redis.h"
#include "support/redis_modes.h"
#include "support/service_env.h"

namespace platform::flow {
namespace {

using namespace std::chrono_literals;

using velmora::testing::RedisMode;
using velmora::testing::SplitAddresses;

// Runs the applied record against the Redis servers named by each mode's environment variable.
// SetUp opens a client through NewRedisDB and builds a key prefix. The storage test hands both to
// NewRedisAppliedRecord, then stores and looks up JSON results by job key. The other test takes
// only the mode's type and opens a client of its own, so that it can aim at a port where no server
// is expected. TearDown runs the cleanup that came with the fixture's client.
class AppliedTest : public ::testing::TestWithParam<RedisMode> {
 protected:
  void SetUp() override {
    std::string addrs;
    VELMORA_REQUIRE_SERVICE(GetParam().env, addrs);
    config::Redis cfg;
    cfg.Type = GetParam().type;
    cfg.Addrs = SplitAddresses(addrs);
    auto opened = redis::NewRedisDB(cfg);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    redis_ = opened.client;
    cleanup_ = opened.cleanup;
    // Process id and clock reading keep the keys of separate runs apart. Records stored with a
    // 3600 s lifetime outlast the run, and under a fixed prefix the first lookups of the next run
    // would find them.
    prefix_ = "applied-test/" + std::to_string(getpid()) + "/" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp ended early, and then there may be no cleanup to
    // call.
    if (cleanup_) cleanup_();
  }

  std::shared_ptr<redis::Client> redis_;
  CleanupFunc cleanup_;
  std::string prefix_;
  Context ctx_ = Context::Background();
};

TEST_P(AppliedTest, StoredResultsAreFoundPerJobWithTheirExpiry) {
  auto record = NewRedisAppliedRecord(redis_, prefix_, 3600s);
  // Job keys as the engine makes them: large, spread over the cluster's slots.
  const int64_t keys[] = {2251799813685249, 2251799813685250, 4503599627370497};
  // A key without a record is a successful lookup holding an empty optional, not an error, so the
  // two layers are checked separately.
  for (int64_t key : keys) {
    auto none = record->Lookup(ctx_, key);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_FALSE(none->has_value());
  }
  ASSERT_TRUE(record->Store(ctx_, keys[0], json::Value{{"price", 3}, {"owner", "<Ann>"}}).ok());
  // An empty object is a stored result too and must stay distinct from "no record" when read back.
  ASSERT_TRUE(record->Store(ctx_, keys[1], json::Value::object()).ok());

  auto first = record->Lookup(ctx_, keys[0]);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, (json::Value{{"price", 3}, {"owner", "<Ann>"}}));
  auto empty = record->Lookup(ctx_, keys[1]);
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ(**empty, json::Value::object());
  EXPECT_FALSE(record->Lookup(ctx_, keys[2])->has_value());

  // The key expires: a short-lived record is gone after its time.
  auto brief = NewRedisAppliedRecord(redis_, prefix_ + "brief/", 1s);
  ASSERT_TRUE(brief->Store(ctx_, keys[2], json::Value{{"n", 1}}).ok());
  EXPECT_TRUE(brief->Lookup(ctx_, keys[2])->has_value());
  bool gone = false;
  // Polls every 100 ms for at most 100 rounds, about 10 s for a 1 s lifetime, so a late expiry on
  // a busy machine still passes.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    auto r = brief->Lookup(ctx_, keys[2]);
    ASSERT_TRUE(r.ok());
    gone = !r->has_value();
  }
  EXPECT_TRUE(gone) << "the record did not expire";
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
  // The deadline bounds the lookup, so a client that keeps trying to connect cannot hang the test.
  auto r = record->Lookup(Context::Background().WithTimeout(5s), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTransient(r.error())) << r.error().message();
  opened.cleanup();
}

INSTANTIATE_TEST_SUITE_P(Modes, AppliedTest, velmora::testing::RedisModes(),
                         velmora::testing::RedisModeName);

}  // namespace
}  // namespace platform::flow
