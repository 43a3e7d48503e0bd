// The data-access operations against the test MongoDB server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/mongo/client.h"
#include "support/json_text.h"
#include "support/service_env.h"
#include "velmora/model/velmora_ops.h"

namespace velmora::model {
namespace {

using velmora::testing::J;

// Runs against a real server in a database named after the process id, so test processes running
// at the same time on one machine do not share records. The three collections used here are
// dropped both before and after each test.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = nullptr;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO", addr);
    platform::config::Mongo cfg;
    cfg.Addr = addr;
    auto made = mongo::NewMongoDB(cfg);
    ASSERT_TRUE(made.status.ok()) << made.status.message();
    m_.DB = made.client;
    cleanup_ = made.cleanup;
    db_ = "model_it_" + std::to_string(getpid());
    // Process ids are reused, so a run that died before TearDown may have left records under the
    // same database name.
    for (const char* name : {kReportCollection, "other", "handlers"}) {
      ASSERT_TRUE(CollectionOf(m_, db_, name).Drop(ctx_).ok());
    }
  }
  void TearDown() override {
    // SetUp may have stopped before the client was made; dropping collections needs one.
    if (m_.DB) {
      for (const char* name : {kReportCollection, "other", "handlers"}) {
        (void)CollectionOf(m_, db_, name).Drop(ctx_);
      }
    }
    if (cleanup_) cleanup_();
  }

  // The document as stored, keys untouched.
  json::Value Raw(const std::string& collection, const json::Value& id) {
    // Reads through the collection itself rather than through the model operations, so the tests
    // see "_id" and "id" exactly as stored. A failed read marks the test as failed and yields a
    // null value.
    auto doc = CollectionOf(m_, db_, collection).FindOne(ctx_, json::Value{{"_id", id}});
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message());
    return doc.ok() ? doc.value() : json::Value();
  }

  // Inserts without key conversion, so the JSON text given is what ends up in the collection. The
  // ASSERTs leave only this helper; the calling test goes on after a failed seed.
  void Seed(const std::string& collection, const char* documents) {
    std::vector<json::Value> docs;
    for (const json::Value& d : J(documents)) docs.push_back(d);
    auto r = SaveManyWithoutConvert(m_, ctx_, db_, collection, docs);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value(), static_cast<int64_t>(docs.size()));
  }

  platform::Context ctx_ = platform::Context::Background();
  Velmora m_;
  platform::CleanupFunc cleanup_;
  std::string db_;
};

// Create writes the generated id back into the caller's document, which is how the test learns the
// key to read. The id is a string of 24 lowercase hex digits, not an ObjectId value.
TEST_F(ModelTest, CreateGivesAnIdUnlessOneIsThere) {
  json::Value doc = J(R"({"name": "a"})");
  ASSERT_TRUE(Create(m_, ctx_, db_, doc).ok());
  ASSERT_TRUE(doc.contains("_id"));
  const std::string id = doc["_id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_EQ(json::Dump(Raw(kReportCollection, id)),
            json::Dump(json::Value{{"_id", id}, {"name", "a"}}));

  // "id" names the record; nested ids are stored as "id".
  json::Value keyed = J(R"({"id": "k1", "name": "b", "owner": {"_id": "u9"}})");
  ASSERT_TRUE(CreateAny(m_, ctx_, db_, "other", keyed).ok());
  EXPECT_EQ(json::Dump(Raw("other", "k1")), R"({"_id":"k1","name":"b","owner":{"id":"u9"}})");

  // The top-level "id" becomes "_id", so a second "k1" hits the collection's unique key and the
  // insert fails.
  json::Value again = J(R"({"id": "k1"})");
  EXPECT_FALSE(CreateAny(m_, ctx_, db_, "other", again).ok());  // duplicate key
}

TEST_F(ModelTest, PlainFormsUseTheReportCollection) {
  // Both collections hold a record "r1" with different names, so the name returned tells which
  // collection an operation read.
  Seed(kReportCollection, R"([{"_id": "r1", "name": "in report", "dept": {"_id": "d1"}}])");
  Seed("other", R"([{"_id": "r1", "name": "elsewhere"}])");

  auto got = Get(m_, ctx_, db_, "r1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(json::Dump(got.value()), R"({"dept":{"id":"d1"},"id":"r1","name":"in report"})");
  got = GetAny(m_, ctx_, db_, "other", "r1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value()["name"], "elsewhere");

  // The filter says deptId while the record holds a nested dept with "_id" d1; the match shows
  // that the query form is translated to the stored form.
  json::Value query = J(R"({"filter": {"deptId": "d1"}, "withCount": true})");
  auto q = Query(m_, ctx_, db_, query);
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->count, 1);
  ASSERT_EQ(q->records.size(), 1u);
  EXPECT_EQ(q->records[0]["name"], "in report");

  query = J(R"({"filter": {"name": "elsewhere"}, "withCount": true})");
  q = QueryLimitAny(m_, ctx_, db_, "other", query);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->count, 1);
  // Without withCount, QueryLimit leaves the count unset, and withoutBody leaves the records
  // empty.
  query = J(R"({"filter": {"name": "elsewhere"}, "withoutBody": true})");
  q = QueryLimit(m_, ctx_, db_, query);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->count.has_value());
  EXPECT_TRUE(q->records.empty());

  auto p = FindPipeline(m_, ctx_, db_, J(R"([{"$match": {"name": {"$exists": true}}}])"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->count, 1);
  p = FindPipelineAny(m_, ctx_, db_, "other", J(R"([{"$project": {"name": 1}}])"));
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->count, 1);
  EXPECT_EQ(json::Dump(p->records[0]), R"({"id":"r1","name":"elsewhere"})");

  // An empty pipeline counts the whole collection. When nothing matches, the count has no value
  // rather than being 0, so callers must check before reading it.
  auto n = FindCount(m_, ctx_, CollectionOf(m_, db_, "other"), J("[]"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 1);
  n = FindCount(m_, ctx_, CollectionOf(m_, db_, "other"), J(R"([{"$match": {"x": 1}}])"));
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->has_value());
}

// The steps build on each other: later counts depend on which records the earlier writes changed,
// so their order matters.
TEST_F(ModelTest, Writes) {
  Seed(kReportCollection,
       R"([{"_id": "w1", "n": 1}, {"_id": "w2", "n": 2}, {"_id": "w3", "n": 3}])");
  // Update merges: the new label is added and the stored n stays.
  ASSERT_TRUE(Update(m_, ctx_, db_, "w1", J(R"({"label": "one"})")).ok());
  EXPECT_EQ(json::Dump(Raw(kReportCollection, "w1")), R"({"_id":"w1","label":"one","n":1})");

  // Replace keeps the document as given: its "id" is not turned into "_id".
  ASSERT_TRUE(Replace(m_, ctx_, db_, "w2", J(R"({"id": "other", "m": 9})")).ok());
  EXPECT_EQ(json::Dump(Raw(kReportCollection, "w2")), R"({"_id":"w2","id":"other","m":9})");

  // Operators pass through UpdateMany unchanged.
  ASSERT_TRUE(UpdateMany(m_, ctx_, db_, kReportCollection, J(R"({"n": {"$gte": 1}})"),
                         J(R"({"$inc": {"n": 10}})"))
                  .ok());
  // w3 goes from 3 to 13. w1 went from 1 to 11, while w2 lost its n in the replacement and did not
  // match the filter.
  EXPECT_EQ(Raw(kReportCollection, "w3")["n"], 13);
  // No record w9 exists, so the upsert inserts one, taking its "_id" from the filter and n from
  // $set.
  ASSERT_TRUE(UpdateManyWithOption(m_, ctx_, db_, kReportCollection, J(R"({"_id": "w9"})"),
                                   J(R"({"$set": {"n": 0}})"), UpdateOptions{.upsert = true})
                  .ok());
  EXPECT_EQ(Raw(kReportCollection, "w9")["n"], 0);

  // There is no filter here, so all four records (w1, w2, w3 and w9) get the status, as the count
  // below confirms.
  ASSERT_TRUE(UpdateAllAny(m_, ctx_, db_, kReportCollection, J(R"({"status": 1})")).ok());
  // Query fills the count with withoutBody alone; withCount is not needed as it is for QueryLimit.
  json::Value all = J(R"({"filter": {"status": 1}, "withoutBody": true})");
  auto q = Query(m_, ctx_, db_, all);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->count, 4);

  ASSERT_TRUE(Delete(m_, ctx_, db_, "w1").ok());
  ASSERT_TRUE(DeleteAny(m_, ctx_, db_, kReportCollection, "w2").ok());
  // Only w3 has n equal to 13 at this point, which leaves w9 with n 0.
  ASSERT_TRUE(DeleteMany(m_, ctx_, db_, J(R"({"n": 13})")).ok());
  all = J(R"({"withoutBody": true})");
  q = Query(m_, ctx_, db_, all);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->count, 1);  // w9 is left
}

// The message must stay exactly the driver's text because callers show and compare it, while the
// call site is found only in the stack trace. The error is still recognised as not found after the
// call site was added.
TEST_F(ModelTest, ErrorsKeepTheirTextAndGainACallSite) {
  auto got = Get(m_, ctx_, db_, "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "mongo: no documents in result");
  EXPECT_TRUE(platform::IsNotFound(got.error()));
  EXPECT_EQ(got.error().root().message(), "mongo: no documents in result");
  const std::string trace = StackTrace(got.error());
  EXPECT_TRUE(trace.starts_with("mongo: no documents in result\n")) << trace;
  EXPECT_NE(trace.find("Get"), std::string::npos) << trace;
  EXPECT_NE(trace.find("common.cpp:"), std::string::npos) << trace;

  // A conversion's format error passes through the same way.
  json::Value bad = J(R"({"filter": []})");
  // A filter must be an object, so the array is refused while the query is being converted.
  auto q = Query(m_, ctx_, db_, bad);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "filter格式不正确");
  EXPECT_NE(StackTrace(q.error()).find("Query"), std::string::npos);
}

TEST_F(ModelTest, SaveManyWithoutConvertKeepsKeys) {
  Seed("other", R"([{"id": "kept", "owner": {"_id": "u1"}}])");
  // This find runs on the collection directly, so "id" in the filter is an ordinary field and not
  // the record's key.
  auto docs = CollectionOf(m_, db_, "other").Find(ctx_, J(R"({"id": "kept"})"));
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0]["id"], "kept");
  EXPECT_EQ((*docs)[0]["owner"], J(R"({"_id": "u1"})"));
  EXPECT_TRUE((*docs)[0].contains("_id"));  // made by the server side of the insert

  // Two documents with the same "_id" in one call make the insert fail.
  auto dup =
      SaveManyWithoutConvert(m_, ctx_, db_, "other", {J(R"({"_id": "x"})"), J(R"({"_id": "x"})")});
  EXPECT_FALSE(dup.ok());
}

TEST_F(ModelTest, FindPipelineHandlerReadsTypedRecords) {
  Seed("handlers", R"([
    {"_id": "h1", "handlerName": "mail", "event": "created", "type": "flow",
     "settings": {"to": {"_id": "u1"}}},
    {"_id": "h2", "handlerName": "sms", "event": "deleted"}])");
  auto r = FindPipelineHandler(m_, ctx_, db_, "handlers", J(R"([{"$sort": {"_id": 1}}])"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The count stays 0 although two records are read, so users of this form must take the number
  // from the records.
  EXPECT_EQ(r->count, 0);
  ASSERT_EQ(r->records.size(), 2u);
  // Typed records keep the stored keys of their settings.
  EXPECT_EQ(
      json::Dump(r->records[0].ToJSON()),
      R"({"event":"created","handlerName":"mail","id":"h1","settings":{"to":{"_id":"u1"}},"type":"flow"})");
  // The second record has no type and no settings; missing fields read as empty and are not an
  // error.
  EXPECT_EQ(r->records[1].ID, "h2");
  EXPECT_EQ(r->records[1].Type, "");
  EXPECT_TRUE(r->records[1].Settings.empty());
}

// A number where text is expected fails the whole read, and the message names the type and field
// so the bad record can be traced.
TEST_F(ModelTest, FindPipelineHandlerRejectsWrongTypes) {
  Seed("handlers", R"([{"_id": "h1", "event": 5}])");
  auto r = FindPipelineHandler(m_, ctx_, db_, "handlers", J("[]"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("EventHandlerMongo.event"), std::string::npos)
      << r.error().message();
}

TEST_F(ModelTest, CheckIDAndCheckName) {
  // The second record has a numeric "_id", which exercises the path where the id found cannot be
  // compared with the text id of the record being saved.
  Seed(kReportCollection, R"([{"_id": "n1", "name": "taken"}, {"_id": 5, "name": "numbered"}])");
  // A match is accepted when it is the record being saved: id n1 saved as n1 passes, saved as n2
  // it is taken. A document without the checked field passes too. The numeric id fails on its type
  // only when there is an id to compare with; for a new record the name is simply reported as
  // taken.
  struct Case {
    bool check_name;
    const char* document;
    const char* id;     // the record being saved; empty: a new one
    const char* error;  // empty: accepted
  } cases[] = {
      {false, R"({"id": "n1"})", "", "编号n1已被占用"},
      {false, R"({"id": "n1"})", "n1", ""},
      {false, R"({"id": "n1"})", "n2", "编号n1已被占用"},
      {false, R"({"id": "free"})", "", ""},
      {false, R"({"name": "taken"})", "", ""},
      {false, R"({"id": 5})", "n2", "查询到相关更新工作表记录.id格式类型不正确"},
      {true, R"({"name": "taken"})", "", "名称taken已被占用"},
      {true, R"({"name": "taken"})", "n1", ""},
      {true, R"({"name": "taken"})", "n2", "更新工作表记录名称taken已被占用"},
      {true, R"({"name": "free"})", "n1", ""},
      {true, R"({"id": "n1"})", "", ""},
      {true, R"({"name": "numbered"})", "n1", "查询到相关更新工作表记录.id格式类型不正确"},
      {true, R"({"name": "numbered"})", "", "名称numbered已被占用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.check_name ? "CheckName " : "CheckID ") + c.document + " / " + c.id);
    json::Value doc = J(c.document);
    platform::Status s =
        c.check_name ? CheckName(m_, ctx_, db_, doc, c.id) : CheckID(m_, ctx_, db_, doc, c.id);
    // An accepted document gives an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(s.message(), c.error);
  }
}

}  // namespace
}  // namespace velmora::model
