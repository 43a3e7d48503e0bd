#include "platform/cache/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "platform/cache/table.h"
#include "platform/metrics/metrics.h"
#include "platform/mongo/db.h"
#include "platform/redis/redis.h"
#include "support/json_text.h"
#include "support/redis_modes.h"
#include "support/service_env.h"

namespace platform::cache {
namespace {

using namespace std::chrono_literals;

using velmora::testing::J;

using velmora::testing::RedisMode;

class CacheTest : public ::testing::TestWithParam<RedisMode> {
 protected:
  void SetUp() override {
    std::string addrs, mongo_uri;
    VELMORA_REQUIRE_SERVICE(GetParam().env, addrs);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO", mongo_uri);
    config::Redis rcfg = velmora::testing::RedisModeConfig(GetParam(), addrs);
    auto r = redis::NewRedisDB(rcfg);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    redis_ = r.client;
    cleanups_.push_back(r.cleanup);
    config::Mongo mcfg;
    mcfg.Addr = mongo_uri;
    auto m = mongo::NewMongoDB(mcfg);
    ASSERT_TRUE(m.status.ok()) << m.status.message();
    mongo_ = m.client;
    cleanups_.push_back(m.cleanup);
    // Project = database name: one per test and mode, unique to this run.
    project_ = "cache_" + std::to_string(getpid()) + "_" + std::to_string(++counter_) + "_" +
               GetParam().name;
  }
  void TearDown() override {
    if (mongo_) (void)mongo::Collection(mongo_, project_, "table").Drop(ctx_);
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
  }

  mongo::Collection Table() { return mongo::Collection(mongo_, project_, "table"); }
  std::string Cached(const std::string& id) {
    auto v = redis_->HGet(ctx_, project_ + "/table", id);
    return v.ok() ? *v : "<" + v.error().message() + ">";
  }
  std::string Lock(const std::string& id) {
    auto v = redis_->HGet(ctx_, project_ + "/table/lock", id);
    return v.ok() ? *v : "<" + v.error().message() + ">";
  }
  // A MongoDB client that fails every call: proves that a path does not touch MongoDB.
  std::shared_ptr<mongo::Client> DeadMongo() {
    config::Mongo cfg;
    cfg.Addr = std::getenv("VELMORA_TEST_MONGO");
    auto m = mongo::NewMongoDB(cfg);
    EXPECT_TRUE(m.status.ok());
    m.cleanup();
    return m.client;
  }

  static inline int counter_ = 0;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<mongo::Client> mongo_;
  std::vector<CleanupFunc> cleanups_;
  std::string project_;
  Context ctx_ = Context::Background();
};

TEST_P(CacheTest, MissReadsMongoAndStoresTextAndLock) {
  ASSERT_TRUE(Table()
                  .InsertOne(ctx_, J(R"({"_id":"T1","name":"设备<表>","columns":[{"_id":"c1"}],
                                         "n":9007199254740993})"))
                  .ok());
  auto text = GetByDB(ctx_, *redis_, mongo_, project_, "table", "T1");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(
      *text,
      R"({"columns":[{"id":"c1"}],"id":"T1","n":9007199254740993,"name":"设备\u003c表\u003e"})");
  EXPECT_EQ(Cached("T1"), *text);
  EXPECT_EQ(Lock("T1"), "0");

  // Hit: the stored text, even after the document changed, and without asking MongoDB.
  ASSERT_TRUE(mongo::UpdateByID(ctx_, Table(), "T1", J(R"({"name":"changed"})")).ok());
  auto again = GetByDB(ctx_, *redis_, DeadMongo(), project_, "table", "T1");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *text);

  Result<table::Definition> decoded = table::Get(ctx_, *redis_, DeadMongo(), project_, "T1");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ((**decoded)["name"], "设备<表>");
}

// The read-only reader reads what a job would read and leaves the cache as it found it: a miss
// is read from MongoDB and told as such, and stays a miss; a hit is told as one.
TEST_P(CacheTest, ReadOnlyReaderFillsNothing) {
  ASSERT_TRUE(Table().InsertOne(ctx_, J(R"({"_id":"T1","name":"orders"})")).ok());
  std::vector<std::string> seen;
  table::Reader read = table::ReadOnlyReader(
      redis_, mongo_, [&seen](const std::string& project, const std::string& id, const char* src) {
        seen.push_back(id + " " + src);
      });
  for (int i = 0; i < 2; ++i) {
    Result<table::Definition> got = read(ctx_, project_, "T1");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ((**got)["name"], "orders");
  }
  EXPECT_EQ(Cached("T1"), "<redis: nil>");
  EXPECT_EQ(Lock("T1"), "<redis: nil>");
  ASSERT_TRUE(GetByDB(ctx_, *redis_, mongo_, project_, "table", "T1").ok());  // now cached
  ASSERT_TRUE(read(ctx_, project_, "T1").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"T1 mongodb", "T1 mongodb", "T1 cache"}));
}

TEST_P(CacheTest, MissingRecordIsStoredAsEmptyObject) {
  auto text = GetByDB(ctx_, *redis_, mongo_, project_, "table", "ghost");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "{}");
  EXPECT_EQ(Cached("ghost"), "{}");
  EXPECT_EQ(Lock("ghost"), "0");
  // Created later in MongoDB: the cache keeps answering {}.
  ASSERT_TRUE(Table().InsertOne(ctx_, J(R"({"_id":"ghost","name":"late"})")).ok());
  Result<table::Definition> out = table::Get(ctx_, *redis_, mongo_, project_, "ghost");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(**out, J("{}"));
}

TEST_P(CacheTest, ExistingLockFieldKeepsItsValue) {
  ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/table/lock", {{"T1", "7"}}).ok());
  ASSERT_TRUE(Table().InsertOne(ctx_, J(R"({"_id":"T1"})")).ok());
  auto text = GetByDB(ctx_, *redis_, mongo_, project_, "table", "T1");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"id":"T1"})");
  EXPECT_EQ(Lock("T1"), "7");

  // Update by hand overwrites the text and still keeps the lock.
  ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", "T1", J(R"({"b":1,"a":"<"})")).ok());
  EXPECT_EQ(Cached("T1"), R"({"a":"\u003c","b":1})");
  EXPECT_EQ(Lock("T1"), "7");
}

TEST_P(CacheTest, CorruptTextIsReturnedButNotDecoded) {
  ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/table", {{"bad", "{not json"}}).ok());
  auto text = GetByDB(ctx_, *redis_, mongo_, project_, "table", "bad");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{not json");
  Result<json::Value> out = Get(ctx_, *redis_, mongo_, project_, "table", "bad");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), json::Decode("{not json").error().message());
  EXPECT_EQ(out.error().code(), ErrorCode::kInvalidArgument);
}

TEST_P(CacheTest, DefinitionsFollowTheStoredTextAndShareOnlyEqualOnes) {
  auto store = [&](const std::string& id, const char* text) {
    ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/table", {{id, text}}).ok());
  };
  auto get = [&](const std::string& id) {
    Result<table::Definition> d = table::Get(ctx_, *redis_, DeadMongo(), project_, id);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? *d : nullptr;
  };
  store("T1", R"({"name":"a"})");
  store("T2", R"({"name":"a"})");
  table::Definition first = get("T1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["name"], "a");
  // The same bytes, whichever record holds them, give the value decoded before.
  EXPECT_EQ(get("T1"), first);
  EXPECT_EQ(get("T2"), first);
  // A changed text is decoded anew; the value handed out before stays as it was.
  store("T1", R"({"name":"b"})");
  table::Definition changed = get("T1");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ((*changed)["name"], "b");
  EXPECT_EQ((*first)["name"], "a");
  // A text that does not decode is an error each time, never a value from before.
  store("T1", "{not json");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(table::Get(ctx_, *redis_, DeadMongo(), project_, "T1").ok());
  }
}

// The shared values are bounded: a text past 256 KB is decoded on every read and never kept, and
// past 32 texts (or 1 MB of them) the least recently used is given up.
TEST_P(CacheTest, SharedDefinitionsAreBounded) {
  auto get = [&](const std::string& id) {
    Result<table::Definition> d = table::Get(ctx_, *redis_, DeadMongo(), project_, id);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? *d : nullptr;
  };
  const std::string big = R"({"name":"big","pad":")" + std::string(300 << 10, 'x') + R"("})";
  ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/table", {{"big", big}}).ok());
  table::Definition once = get("big");
  ASSERT_NE(once, nullptr);
  EXPECT_EQ((*once)["name"], "big");
  EXPECT_NE(get("big"), once) << "a text this large is decoded anew";

  for (int i = 0; i <= 32; ++i) {
    const std::string id = "T" + std::to_string(i);
    ASSERT_TRUE(
        redis_->HSet(ctx_, project_ + "/table", {{id, R"({"name":")" + id + R"("})"}}).ok());
  }
  table::Definition first = get("T0");
  EXPECT_EQ(get("T0"), first);
  for (int i = 1; i <= 32; ++i) get("T" + std::to_string(i));
  table::Definition again = get("T0");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first) << "the oldest of 33 texts was given up";
  EXPECT_EQ((*again)["name"], "T0");
}

TEST_P(CacheTest, SeveralDefinitionsInOneCommand) {
  ASSERT_TRUE(redis_
                  ->HSet(ctx_, project_ + "/table",
                         {{"T1", R"({"name":"a"})"}, {"T2", R"({"name":"b"})"}, {"T3", "{no"}})
                  .ok());
  auto found = table::GetCached(ctx_, *redis_, project_, {"T1", "ghost", "T2", "T3"});
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 3u) << "an id the cache does not hold is left out";
  EXPECT_EQ((*found->at("T1").value())["name"], "a");
  EXPECT_EQ((*found->at("T2").value())["name"], "b");
  EXPECT_FALSE(found->at("T3").ok());
  EXPECT_EQ(found->count("ghost"), 0u);
  EXPECT_EQ(Cached("ghost"), "<redis: nil>") << "nothing is read from MongoDB or stored";

  redis::RedisClient unreachable("127.0.0.1:1", redis::Options{});
  EXPECT_FALSE(table::GetCached(ctx_, unreachable, project_, {"T1"}).ok());
}

TEST_P(CacheTest, UnreachableRedisFailsWithoutAskingMongo) {
  redis::RedisClient unreachable("127.0.0.1:1", redis::Options{});
  auto text = GetByDB(ctx_, unreachable, DeadMongo(), project_, "table", "T1");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message().rfind("redis: dial 127.0.0.1:1: ", 0), 0u)
      << text.error().message();
}

TEST_P(CacheTest, MongoFailureStoresNothing) {
  auto text = GetByDB(ctx_, *redis_, DeadMongo(), project_, "table", "T1");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "mongo: client is disconnected");
  EXPECT_EQ(Cached("T1"), "<redis: nil>");
  EXPECT_EQ(Lock("T1"), "<redis: nil>");
}

TEST_P(CacheTest, FailedStoreFailsTheRead) {
  // The lock key holds a plain string, so the transaction's HSETNX fails.
  ASSERT_TRUE(redis_->Set(ctx_, project_ + "/table/lock", "x", 0ms).ok());
  ASSERT_TRUE(Table().InsertOne(ctx_, J(R"({"_id":"T1"})")).ok());
  auto text = GetByDB(ctx_, *redis_, mongo_, project_, "table", "T1");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(),
            "更新缓存数据错误, 提交更新缓存数据事务错误, WRONGTYPE Operation against a key "
            "holding the wrong kind of value");
}

TEST_P(CacheTest, UnencodableValue) {
  Status s = Update(ctx_, *redis_, project_, "table", "nan", json::Value{{"x", std::nan("")}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "序列化数据错误, json: unsupported value: NaN");
  EXPECT_EQ(Cached("nan"), "<redis: nil>");
}

TEST_P(CacheTest, ConcurrentMissesAgree) {
  ASSERT_TRUE(Table().InsertOne(ctx_, J(R"({"_id":"T9","v":1})")).ok());
  std::vector<std::string> texts(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] {
      auto t = GetByDB(ctx_, *redis_, mongo_, project_, "table", "T9");
      texts[i] = t.ok() ? *t : t.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, R"({"id":"T9","v":1})");
  EXPECT_EQ(Lock("T9"), "0");
}

// Table-definition reads count hits and misses; failed Redis and MongoDB operations are counted,
// a missing key or document is not.
TEST_P(CacheTest, ReadsAndStoreFailuresAreCounted) {
  const metrics::Instruments& m = metrics::Global();
  struct Counts {
    double hits, misses, redis_errors, mongo_errors;
    bool operator==(const Counts&) const = default;
  };
  auto counts = [&] {
    return Counts{m.table_cache_hits.Value(), m.table_cache_misses.Value(), m.redis_errors.Value(),
                  m.mongo_errors.Value()};
  };
  auto plus = [](Counts c, double hits, double misses, double redis, double mongo) {
    return Counts{c.hits + hits, c.misses + misses, c.redis_errors + redis, c.mongo_errors + mongo};
  };
  ASSERT_TRUE(Table().InsertOne(ctx_, J(R"({"_id":"T1"})")).ok());

  Counts before = counts();
  ASSERT_TRUE(table::Get(ctx_, *redis_, mongo_, project_, "T1").ok());  // a miss, then stored
  EXPECT_EQ(counts(), plus(before, 0, 1, 0, 0));
  before = counts();
  ASSERT_TRUE(table::Get(ctx_, *redis_, DeadMongo(), project_, "T1").ok());
  EXPECT_EQ(counts(), plus(before, 1, 0, 0, 0));
  // A miss whose MongoDB read fails: a miss and a MongoDB failure.
  before = counts();
  ASSERT_FALSE(table::Get(ctx_, *redis_, DeadMongo(), project_, "T2").ok());
  EXPECT_EQ(counts(), plus(before, 0, 1, 0, 1));
  // Redis out of reach: neither a hit nor a miss, a Redis failure.
  redis::RedisClient unreachable("127.0.0.1:1", redis::Options{});
  before = counts();
  ASSERT_FALSE(table::Get(ctx_, unreachable, mongo_, project_, "T1").ok());
  EXPECT_EQ(counts(), plus(before, 0, 0, 1, 0));
  // An error reply is a Redis failure; a missing field is not.
  ASSERT_TRUE(redis_->Set(ctx_, project_ + "/plain", "x", 0ms).ok());
  before = counts();
  EXPECT_FALSE(redis_->HGet(ctx_, project_ + "/plain", "f").ok());
  EXPECT_TRUE(IsNotFound(redis_->HGet(ctx_, project_ + "/table", "nobody").error()));
  EXPECT_EQ(counts(), plus(before, 0, 0, 1, 0));
  (void)redis_->Del(ctx_, {project_ + "/plain"});
}

INSTANTIATE_TEST_SUITE_P(Modes, CacheTest, velmora::testing::RedisModes(),
                         velmora::testing::RedisModeName);

}  // namespace
}  // namespace platform::cache
