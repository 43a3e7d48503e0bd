// Stage lists without joins, run against the test server: the records and counts they give.

#include "platform/query/find.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/mongo/client.h"
#include "support/json_text.h"
#include "support/service_env.h"

namespace platform::query {
namespace {

using velmora::testing::J;

// Gives each test a fresh collection of four records, few enough to work out results by hand: a1
// and a2 are in dept d1, a2 and a3 have status 2, and the amounts are 10, 5, 7 and 1. Changing a
// record changes the expected rows and counts below.
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = nullptr;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO", addr);
    config::Mongo cfg;
    cfg.Addr = addr;
    auto made = mongo::NewMongoDB(cfg);
    ASSERT_TRUE(made.status.ok()) << made.status.message();
    client_ = made.client;
    cleanup_ = made.cleanup;
    // The process id in the name keeps test processes that share one server apart.
    coll_.emplace(client_, "query_it_" + std::to_string(getpid()), "records");
    // A process with the same id may have ended before its TearDown. Records left from it would
    // clash with the fixed "_id" values inserted next.
    ASSERT_TRUE(coll_->Drop(ctx_).ok());
    auto inserted = coll_->InsertMany(
        ctx_,
        {
            J(R"({"_id": "a1", "name": "alpha", "dept": {"_id": "d1"}, "status": 1, "amount": 10,
              "requestId": "r1"})"),
            J(R"({"_id": "a2", "name": "beta", "dept": {"_id": "d1"}, "status": 2, "amount": 5})"),
            J(R"({"_id": "a3", "name": "gamma", "dept": {"_id": "d2"}, "status": 2, "amount": 7})"),
            J(R"({"_id": "a4", "name": "delta", "dept": {"_id": "d3"}, "status": 3, "amount": 1,
              "value": {"bpmnProcessId": "p4"}})"),
        });
    ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stops at a failed assertion, so the collection and the cleanup
    // may not exist yet. The drop comes first because it still needs the client that cleanup_ was
    // returned with.
    if (coll_) (void)coll_->Drop(ctx_);
    if (cleanup_) cleanup_();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<mongo::Client> client_;
  CleanupFunc cleanup_;
  std::optional<mongo::Collection> coll_;
};

using Finder = Result<Found> (*)(const Context&, const mongo::Collection&, json::Value&);

struct Case {
  const char* query;
  const char* records;  // the records read, keys "_id" read as "id"
  int64_t count;        // -1: no count
};

// In the first row "deptId" d1 matches a1 and a2, the empty "$or" adds no condition, and skip 1
// leaves a2. In the row with "withCount" and limit 1, status 2 matches a2 and a3, so the count is
// 2 while only a2 is read. When nothing matches, as with status 9, the count is absent and not 0.
// Grouping by dept sums the amounts: d1 gives 10 + 5 = 15.
const Case kCases[] = {
    {R"({"filter": {"deptId": "d1", "$or": []}, "skip": 1, "limit": 10})",
     R"([{"id": "a2", "name": "beta", "dept": {"id": "d1"}, "status": 2, "amount": 5}])", -1},
    {R"({"project": {"name": 1}})",
     R"([{"id": "a1", "name": "alpha"}, {"id": "a2", "name": "beta"},
         {"id": "a3", "name": "gamma"}, {"id": "a4", "name": "delta"}])",
     -1},
    {R"({"filter": {"id": "a3"}, "project": {"status": 1}})", R"([{"id": "a3", "status": 2}])", -1},
    {R"({"filter": {"requestId": "r1"}, "project": {"_id": 1}})", R"([{"id": "a1"}])", -1},
    {R"({"filter": {"status": {"$in": [2]}}, "sort": {"id": -1}, "project": {"_id": 1}})",
     R"([{"id": "a3"}, {"id": "a2"}])", -1},
    {R"({"filter": {"value.bpmnProcessId": "p4"}, "sort": {}, "project": {"_id": 1}})",
     R"([{"id": "a4"}])", -1},
    // An empty "$in" at the top matches nothing; inside "$or" it drops out.
    {R"({"filter": {"status": {"$in": []}}})", R"([])", -1},
    {R"({"filter": {"$or": [{"status": {"$in": []}}, {"deptId": "d2"}]}, "project": {"_id": 1}})",
     R"([{"id": "a3"}])", -1},
    {R"({"filter": {"status": {}, "$and": [{"x": {"$in": null}}]}, "limit": 2,
         "project": {"_id": 1}})",
     R"([{"id": "a1"}, {"id": "a2"}])", -1},
    // The count covers the conditions, not the page.
    {R"({"filter": {"status": 2}, "withCount": true, "limit": 1, "project": {"_id": 1}})",
     R"([{"id": "a2"}])", 2},
    {R"({"filter": {"status": 9}, "withCount": true})", R"([])", -1},
    {R"({"filter": {}, "groupFields": {"total": {"$sum": "$amount"}},
         "groupBy": {"d": "$dept._id"}})",
     R"([{"id": {"d": "d1"}, "total": 15}, {"id": {"d": "d2"}, "total": 7},
         {"id": {"d": "d3"}, "total": 1}])",
     -1},
    {R"({"filter": {"status": 2}, "groupFields": {"n": {"$sum": 1}}})", R"([{"id": null, "n": 2}])",
     -1},
};

TEST_F(FindTest, RecordsAndCounts) {
  for (Finder find : {Finder(&FindFilterOld), Finder(&FindFilterLimitOld)}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.query) + (find == &FindFilterOld ? " / Old" : " / LimitOld"));
      // Parsed again for each finder, because the query is passed by mutable reference and
      // planning can rewrite it. A shared value would hand the second finder an altered query.
      json::Value query = J(c.query);
      auto found = find(ctx_, *coll_, query);
      ASSERT_TRUE(found.ok()) << found.error().message();
      // The records are compared as one array, so their order counts too. Rows without a sort rely
      // on the default ascending order by "_id".
      EXPECT_EQ(json::Dump(json::Value(found->records)), json::Dump(J(c.records)));
      if (c.count < 0) {
        EXPECT_FALSE(found->count.has_value());
      } else {
        ASSERT_TRUE(found->count.has_value());
        EXPECT_EQ(*found->count, c.count);
      }
    }
  }
}

// The limit does not cap a count: d1 with limit 1 still counts a1 and a2 and gives 2. An absent
// filter counts all 4 records.
TEST_F(FindTest, CountOnlyReadsNoRecords) {
  struct CountCase {
    const char* query;
    int64_t count;  // -1: nothing matched
  } cases[] = {
      {R"({"filter": {"deptId": "d1"}, "withoutBody": true, "limit": 1})", 2},
      {R"({"withoutBody": true})", 4},
      {R"({"filter": {"status": {"$gt": 5}}, "withoutBody": true})", -1},
  };
  for (Finder find : {Finder(&FindFilterOld), Finder(&FindFilterLimitOld)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      json::Value query = J(c.query);
      auto found = find(ctx_, *coll_, query);
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_TRUE(found->records.empty());
      if (c.count < 0) {
        EXPECT_FALSE(found->count.has_value());
      } else {
        ASSERT_TRUE(found->count.has_value());
        EXPECT_EQ(*found->count, c.count);
      }
    }
  }
}

TEST_F(FindTest, ErrorsComeBackWithoutReading) {
  // A format error: nothing runs.
  json::Value bad = J(R"({"filter": {"a": 1}, "withCount": "true"})");
  auto r = FindFilterOld(ctx_, *coll_, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "withCount格式不正确");
  // The server's own error, unchanged.
  json::Value negative = J(R"({"skip": -1})");
  // The planner passes skip on unchanged, so the negative value reaches the server. Only a
  // non-empty message is expected, as the wording belongs to the server.
  r = FindFilterLimitOld(ctx_, *coll_, negative);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
  // A deadline that has passed stops the call.
  Context done = ctx_.WithTimeout(std::chrono::milliseconds(0));
  // An empty query is valid and would match all four records, so the failure can only come from
  // the deadline.
  json::Value all = J("{}");
  r = FindFilterOld(done, *coll_, all);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace platform::query
