/*
 * Exercises the Mongo client, its collections and the helper functions above them, mostly against
 * a live server. Each fixture test opens a client through NewMongoDB and works in a collection
 * named after the test, inside a database named after the process. Collection calls show documents
 * as stored, with "_id", while the find helpers return them with "id", so tests often write
 * through one layer and check through the other. The last two tests build their own configuration
 * and expect start-up to fail, checking the errors, the cleanup and the log text.
 */
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/mongo/client.h"
#include "platform/mongo/db.h"
#include "support/json_text.h"
#include "support/service_env.h"
#include "support/wait.h"
#include "support/zone_clock.h"

namespace platform::mongo {
namespace {

using namespace std::chrono_literals;

using velmora::testing::J;

// A database of its own per run.
std::string Database() {
  // Built once from the process id, so test processes running side by side on one machine get
  // different databases; process 4321 would use "mongo_test_4321".
  static const std::string name = "mongo_test_" + std::to_string(getpid());
  return name;
}

// Owns the connection for one test. An assertion that fails in SetUp skips the test body but still
// runs TearDown, so the members may be only partly filled by then.
class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO", uri_);
    config::Mongo cfg;
    cfg.Addr = uri_;
    cfg.PoolSize = 4;
    cfg.HeartbeatInterval = 5;
    cfg.MaxConnIdleTime = 30;
    auto opened = NewMongoDB(cfg);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    client_ = opened.client;
    cleanup_ = opened.cleanup;
    // The running test's name becomes the collection name, which keeps tests from seeing each
    // other's documents.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    coll_.emplace(client_, Database(), info->name());
    // Clears anything left by an earlier process with the same id. The collection normally does
    // not exist yet, so dropping an absent one has to succeed too.
    ASSERT_TRUE(coll_->Drop(ctx_).ok());
  }
  void TearDown() override {
    // The drop comes before the cleanup because a disconnected client refuses work. Its result is
    // ignored, since the test has already been decided.
    if (coll_) (void)coll_->Drop(ctx_);
    if (cleanup_) cleanup_();
  }

  std::string uri_;
  std::shared_ptr<Client> client_;
  CleanupFunc cleanup_;
  // Optional because a collection can be built only once SetUp has a client.
  std::optional<Collection> coll_;
  Context ctx_ = Context::Background();
};

// A missing document is an error, not an empty value. It must be recognisable by its text, by
// IsNotFound and by its code.
TEST_F(MongoTest, FindByIDRewritesKeysAndReportsMissing) {
  ASSERT_TRUE(coll_->InsertOne(ctx_, J(R"({"_id":"a1","name":"x","owner":{"_id":"u9"}})")).ok());
  Result<json::Value> target = FindByID(ctx_, *coll_, "a1");
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(*target, J(R"({"id":"a1","name":"x","owner":{"id":"u9"}})"));

  Result<json::Value> missing = FindByID(ctx_, *coll_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "mongo: no documents in result");
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
}

TEST_F(MongoTest, IdsAreText) {
  // An id that looks like an object id is still stored and matched as text.
  const std::string hex = "65a1b2c3d4e5f60718293a4b";
  auto id = SaveOne(ctx_, *coll_, json::Value{{"id", hex}, {"v", 1}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, hex);
  // The $type filter matches only ids stored as strings; had the hex text been turned into an
  // object id, the count would be 0.
  auto n = coll_->Count(ctx_, json::Value{{"_id", {{"$type", "string"}}}});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  Result<json::Value> target = FindByID(ctx_, *coll_, hex);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ((*target)["v"], 1);

  // Without an id the driver's object id is made and reported as hex text.
  auto made = coll_->InsertOne(ctx_, json::Value{{"v", 2}});
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made->is_string());
  // An object id has 12 bytes, which makes 24 hex digits.
  EXPECT_EQ(made->get<std::string>().size(), 24u);
  auto back = coll_->FindOne(ctx_, json::Value{{"v", 2}});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["_id"], *made);
}

// Reads back through the collection, which does not rename keys, to see what was really stored:
// the top-level "id" became "_id" and the nested "_id" became "id". The number is 2^53 + 1, so a
// pass through double would show.
TEST_F(MongoTest, SaveOneConvertsKeys) {
  auto id = SaveOne(ctx_, *coll_, J(R"({"id":"s1","items":[{"_id":"b"}],"n":9007199254740993})"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto raw = coll_->FindOne(ctx_, J(R"({"_id":"s1"})"));
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(*raw, J(R"({"_id":"s1","items":[{"id":"b"}],"n":9007199254740993})"));
  // A second insert with the same id is the server's duplicate-key error.
  auto dup = SaveOne(ctx_, *coll_, J(R"({"id":"s1"})"));
  ASSERT_FALSE(dup.ok());
  // Only this fragment is compared, because the rest of the message is the server's own wording.
  EXPECT_NE(dup.error().message().find("duplicate key"), std::string::npos)
      << dup.error().message();
}

// FindCount returns an optional inside a result: a failed call, a pipeline that matched nothing
// and a real count are three different outcomes.
TEST_F(MongoTest, FindCountAbsentVersusMatches) {
  // The result of InsertMany holds the number of documents inserted.
  ASSERT_EQ(*coll_->InsertMany(ctx_, {J(R"({"_id":"1","k":"a"})"), J(R"({"_id":"2","k":"a"})"),
                                      J(R"({"_id":"3","k":"a"})"), J(R"({"_id":"4","k":"b"})")}),
            4);
  auto none = FindCount(ctx_, *coll_, J(R"([{"$match":{"k":"zzz"}}])"));
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  auto three = FindCount(ctx_, *coll_, J(R"([{"$match":{"k":"a"}}])"));
  ASSERT_TRUE(three.ok()) << three.error().message();
  ASSERT_TRUE(three->has_value());
  // The first dereference opens the result, the second the optional.
  EXPECT_EQ(**three, 3);
  // An empty pipeline filters nothing, so all four documents count. The -1 would show an absent
  // count.
  auto all = FindCount(ctx_, *coll_, json::Value::array());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->value_or(-1), 4);
}

TEST_F(MongoTest, FindPipelineRewritesKeys) {
  ASSERT_TRUE(coll_
                  ->InsertMany(ctx_, {J(R"({"_id":"1","n":2,"ref":{"_id":"r"}})"),
                                      J(R"({"_id":"2","n":1})")})
                  .ok());
  // Inserted as n = 2 then n = 1, so the sort has to reverse them, which also fixes the order for
  // the checks below.
  auto out = FindPipeline(ctx_, *coll_, J(R"([{"$sort":{"n":1}}])"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0], J(R"({"id":"2","n":1})"));
  EXPECT_EQ((*out)[1], J(R"({"id":"1","n":2,"ref":{"id":"r"}})"));

  // A stage the server does not know must come back as a failed result, not as an empty list.
  EXPECT_FALSE(FindPipeline(ctx_, *coll_, J(R"([{"$nosuchstage":{}}])")).ok());
}

// The steps build on one another, so their order matters. Documents 1, 2 and 3 all get status 1, 3
// then loses it by replacement, 9 is added by upsert, and 1 and 2 are deleted, leaving 3 and 9 for
// the paging check.
TEST_F(MongoTest, UpdatesAndDeletes) {
  ASSERT_TRUE(coll_
                  ->InsertMany(ctx_, {J(R"({"_id":"1","status":0,"n":1})"),
                                      J(R"({"_id":"2","status":0,"n":1})"),
                                      J(R"({"_id":"3","status":5,"n":1})")})
                  .ok());
  // The helper takes plain fields to set, whereas the collection's own update methods below are
  // given operators such as $inc and $set.
  auto all = UpdateAll(ctx_, *coll_, J(R"({"status":1})"));
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->matched, 3);
  // The server counts a document as modified only if its content changes; the old values 0, 0 and
  // 5 all differ from 1.
  EXPECT_EQ(all->modified, 3);
  EXPECT_EQ(*coll_->Count(ctx_, J(R"({"status":1})")), 3);

  auto one = UpdateByID(ctx_, *coll_, "2", J(R"({"name":"two"})"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->matched, 1);
  auto missing = UpdateByID(ctx_, *coll_, "zz", J(R"({"name":"none"})"));
  // Updating an id that does not exist is not an error; callers have to look at the matched count.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->matched, 0);

  auto inc = coll_->UpdateMany(ctx_, J(R"({"_id":{"$in":["1","3"]}})"), J(R"({"$inc":{"n":2}})"));
  ASSERT_TRUE(inc.ok()) << inc.error().message();
  EXPECT_EQ(inc->modified, 2);
  // The null filter selects every document. The options begin with the projection and then the
  // sort, and the two zeros leave the result unpaged.
  auto docs = coll_->Find(ctx_, nullptr, FindOptions{J(R"({"n":1})"), J(R"({"_id":1})"), 0, 0});
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  // n went from 1 to 3 here, while document 2 was outside the $in list and kept 1.
  EXPECT_EQ((*docs)[0], J(R"({"_id":"1","n":3})"));
  EXPECT_EQ((*docs)[1], J(R"({"_id":"2","n":1})"));

  auto replaced = coll_->ReplaceOne(ctx_, J(R"({"_id":"3"})"), J(R"({"only":true})"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  // Replacement keeps "_id" and discards the other old fields, including status, so the later
  // delete by status passes this document by.
  EXPECT_EQ(*coll_->FindOne(ctx_, J(R"({"_id":"3"})")), J(R"({"_id":"3","only":true})"));

  auto upserted = coll_->UpdateOne(ctx_, J(R"({"_id":"9"})"), J(R"({"$set":{"u":1}})"), true);
  ASSERT_TRUE(upserted.ok()) << upserted.error().message();
  // The final true asks for an upsert. Nothing matched, so the server inserted a document, taking
  // its "_id" from the filter.
  EXPECT_EQ(upserted->upserted, 1);
  EXPECT_EQ(upserted->upserted_id, "9");

  auto del = DeleteByID(ctx_, *coll_, "1");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->deleted, 1);
  del = DeleteMany(ctx_, *coll_, J(R"({"status":1})"));
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->deleted, 1);  // only "2" is left with status 1
  EXPECT_EQ(*coll_->Count(ctx_, nullptr), 2);

  // Paging and projection.
  auto page = coll_->Find(ctx_, J("{}"), FindOptions{J(R"({"_id":1})"), J(R"({"_id":-1})"), 1, 1});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 1u);
  // In descending order the ids are 9 and 3; skipping one and taking one leaves 3. The projection
  // keeps just the id.
  EXPECT_EQ((*page)[0], J(R"({"_id":"3"})"));
}

TEST_F(MongoTest, ReadsDatesAndObjectIdsWrittenByOtherClients) {
  ::velmora::testing::ZoneAndClock zone("Asia/Shanghai");
  // Another writer (here the driver directly) stores a date and an object id.
  mongoc_client_t* raw = mongoc_client_new(uri_.c_str());
  ASSERT_NE(raw, nullptr);
  mongoc_collection_t* c =
      mongoc_client_get_collection(raw, Database().c_str(), coll_->name().c_str());
  bson_t* doc = bson_new();
  BSON_APPEND_UTF8(doc, "_id", "d1");
  BSON_APPEND_DATE_TIME(doc, "at", 1714558830500);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
  BSON_APPEND_OID(doc, "ref", &oid);
  // The LL suffix makes the shift 64 bits wide; 2^40 would not fit an int.
  BSON_APPEND_INT64(doc, "big", 1LL << 40);
  BSON_APPEND_DOUBLE(doc, "ratio", 0.25);
  bson_error_t error;
  // The outcome is kept and asserted only after the driver objects are released, so a failed
  // insert does not leak them.
  bool ok = mongoc_collection_insert_one(c, doc, nullptr, nullptr, &error);
  bson_destroy(doc);
  // The collection handle belongs to the client and has to be destroyed before it.
  mongoc_collection_destroy(c);
  mongoc_client_destroy(raw);
  ASSERT_TRUE(ok) << error.message;

  Result<json::Value> target = FindByID(ctx_, *coll_, "d1");
  ASSERT_TRUE(target.ok());
  // The stored instant is 10:20:30.5 UTC, so the zone set above, eight hours ahead, gives
  // 18:20:30.5. The date is formatted on reading, and the object id arrives as hex text.
  EXPECT_EQ(*target, J(R"({"id":"d1","at":"2024-05-01T18:20:30.5+08:00",
                          "ref":"65a1b2c3d4e5f60718293a4b","big":1099511627776,"ratio":0.25})"));
}

TEST_F(MongoTest, ContextOverFailsBeforeSending) {
  // A negative timeout puts the deadline in the past from the start, so the test does not need to
  // wait.
  auto expired = Context::Background().WithTimeout(-1s);
  auto r = coll_->InsertOne(expired, J(R"({"_id":"late"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  Result<json::Value> late = FindByID(expired, *coll_, "late");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code(), ErrorCode::kDeadlineExceeded);
  // Counted with the unlimited context: zero proves that the expired insert never reached the
  // collection.
  EXPECT_EQ(*coll_->Count(ctx_, nullptr), 0);

  // With time left, the deadline travels as maxTimeMS and the server accepts it.
  auto bounded = Context::Background().WithTimeout(30s);
  ASSERT_TRUE(coll_->InsertOne(bounded, J(R"({"_id":"in-time","k":1})")).ok());
  Result<json::Value> found = FindByID(bounded, *coll_, "in-time");
  EXPECT_TRUE(found.ok()) << found.error().message();
  auto count = FindCount(bounded, *coll_, J(R"([{"$match":{"k":1}}])"));
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(count->value_or(-1), 1);
  auto n = coll_->Count(bounded, J(R"({"k":1})"));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
}

// Eight threads are twice the configured pool size of 4, so callers have to share connections.
TEST_F(MongoTest, ConcurrentCallersShareThePool) {
  ASSERT_TRUE(coll_->InsertOne(ctx_, J(R"({"_id":"c","v":1})")).ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop goes on changing it. Everything else is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      // Each thread counts in a document of its own: the test server does not make concurrent
      // $inc of one document atomic.
      const json::Value mine = {{"_id", "t" + std::to_string(t)}};
      if (!coll_->InsertOne(ctx_, mine).ok()) ++failures;
      for (int i = 0; i < 25; ++i) {
        Result<json::Value> target = FindByID(ctx_, *coll_, "c");
        // Failures are only counted inside the threads and checked once after the join, so a bad
        // result does not cut a thread's work short.
        if (!target.ok() || (*target)["v"] != 1) ++failures;
        if (!coll_->UpdateOne(ctx_, mine, J(R"({"$inc":{"n":1}})")).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto docs = coll_->Find(ctx_, J(R"({"n":25})"));
  ASSERT_TRUE(docs.ok());
  // Each thread's 25 increments leave its own document at n = 25. The shared document "c" has no n
  // and is not matched, so eight remain.
  EXPECT_EQ(docs->size(), 8u);
}

TEST_F(MongoTest, DisconnectedClientRefusesWork) {
  cleanup_();
  // Cleared so that TearDown does not run the cleanup a second time.
  cleanup_ = nullptr;
  auto r = coll_->FindOne(ctx_, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mongo: client is disconnected");
  // With no collection left, TearDown skips the drop, which this client would refuse.
  coll_.reset();
}

// Start-up can fail at two stages. A bad connection string leaves nothing to release, so no
// cleanup is returned. A failed ping comes later and hands back a cleanup that the caller must
// run, although the client pointer is null in both cases.
TEST(NewMongoDB, StartUpErrors) {
  struct Case {
    std::string addr;
    std::string prefix;
  };
  for (const Case& c : {
           Case{"not a connection string", "创建Mongo客户端错误: "},
           Case{"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300", "Mongo客户端Ping错误: "},
           // The built-in server-selection bound, without any timeout in the string.
           Case{"mongodb://127.0.0.1:1/", "Mongo客户端Ping错误: "},
       }) {
    config::Mongo cfg;
    cfg.Addr = c.addr;
    // A steady clock is used so that a change of system time cannot distort the measured wait.
    auto start = std::chrono::steady_clock::now();
    auto opened = NewMongoDB(cfg);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened.status.ok()) << c.addr;
    EXPECT_EQ(opened.client, nullptr);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(opened.status.message().rfind(c.prefix, 0), 0u) << opened.status.message();
    // Bounded by server selection rather than hanging.
    EXPECT_LT(took, velmora::testing::kWaitCap) << c.addr;
    if (c.prefix == "Mongo客户端Ping错误: ") {
      ASSERT_TRUE(opened.cleanup);
      opened.cleanup();
    } else {
      EXPECT_FALSE(opened.cleanup);
    }
  }
}

// With a raw "@" in the password the driver cuts the password at it and takes the rest for the
// start of the host list, which its lines and errors then name.
TEST(NewMongoDB, PasswordWithARawAtIsMaskedInTheDriversLinesAndErrors) {
  // Collects log lines in memory. The lock is needed because the driver may log from its own
  // threads while the test reads.
  class Lines : public log::Sink {
   public:
    Status Write(std::string_view line) override {
      std::lock_guard lock(mu);
      text += line;
      return Status::Ok();
    }
    std::string Text() {
      std::lock_guard lock(mu);
      return text;
    }
    std::mutex mu;
    std::string text;
  };
  auto lines = std::make_shared<Lines>();
  log::SetSink(lines);
  log::SetLevel(log::kDebug);
  config::Mongo cfg;
  cfg.Addr = "mongodb://app:pa@ss-w0rd@127.0.0.1:1/db?serverSelectionTimeoutMS=300";
  auto opened = NewMongoDB(cfg);
  // Runs while the sink is still installed, so lines logged during shutdown are checked as well.
  if (opened.cleanup) opened.cleanup();
  // Level and sink are put back before the assertions, since a failing one returns early and would
  // leave them in place for later tests.
  log::SetLevel(log::kInfo);
  log::SetSink(nullptr);

  ASSERT_FALSE(opened.status.ok());
  EXPECT_EQ(opened.status.message().find("ss-w0rd"), std::string::npos) << opened.status.message();
  // The mask must replace only the password part and leave the host readable.
  EXPECT_NE(opened.status.message().find("******@127.0.0.1"), std::string::npos)
      << opened.status.message();
  const std::string text = lines->Text();
  // Shows that driver lines were really captured; otherwise the final check for the password would
  // pass on empty text.
  EXPECT_NE(text.find("mongo driver"), std::string::npos) << text;
  EXPECT_NE(text.find("******@127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("ss-w0rd"), std::string::npos) << text;
}

}  // namespace
}  // namespace platform::mongo
