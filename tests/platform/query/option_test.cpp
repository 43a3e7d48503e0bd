/*
 * Converts query options to JSON and back, checking which fields are written, how keys are matched
 * and which value types are refused.
 */
#include "platform/query/option.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

namespace platform::query {
namespace {

using velmora::testing::J;

TEST(QueryOption, EmptyRecordHasEmptyJsonForm) {
  EXPECT_EQ(json::Dump(QueryOption{}.ToJSON()), "{}");
}

// Being set decides for limit, withCount and pipeline, so 0, false and [] are written. Project and
// queryLookupList are left out when empty.
TEST(QueryOption, AbsentAndEmptyFieldsLeftOut) {
  QueryOption q;
  q.Limit = 0;  // present though zero
  q.WithCount = false;
  q.Filter = J(R"({"name": "x"})");
  q.Project = json::Value::object();
  q.QueryLookupList = json::Value::array();
  q.Pipeline = json::Value::array();  // given, though empty
  EXPECT_EQ(json::Dump(q.ToJSON()),
            R"({"filter":{"name":"x"},"limit":0,"pipeline":[],"withCount":false})");
}

TEST(QueryOption, RoundTrip) {
  // Keys are in sorted order and there is no white space, because the dump is compared with this
  // text character by character. A new field has to go in at its sorted place.
  const char* text =
      R"({"filter":{"$lookups":[{"$group":{"_id":"$a"}}],"deptId":"d"},"groupBy":{"d":"$dept"},)"
      R"("groupFields":{"n":{"$sum":1}},"hasForeignKey":true,"limit":10,)"
      R"("pipeline":[{"$match":{"a":1}}],"project":{"a":1},)"
      R"("queryLookupList":[{"as":"xs","foreignField":"_id","from":"x","localField":"a"}],)"
      R"("skip":20,"sort":{"_id":-1,"name":1},"sortFirst":false,"withCount":true,)"
      R"("withoutBody":false})";
  auto q = QueryOption::FromJSON(J(text));
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(json::Dump(q->ToJSON()), text);
}

TEST(QueryOption, ReadsKeysWithoutRegardToCase) {
  auto q = QueryOption::FromJSON(J(R"({"LIMIT": 5, "WithCount": true, "Sort": {"a": -1.0},
                                       "unknown": 1})"));
  ASSERT_TRUE(q.ok()) << q.error().message();
  // Unknown keys are ignored, not refused.
  EXPECT_EQ(q->Limit, 5);
  EXPECT_EQ(q->WithCount, true);
  // A sort direction written as -1.0 is a whole number and is accepted; 1.5 is an error in the
  // next test.
  EXPECT_EQ(q->Sort.at("a"), -1);
}

TEST(QueryOption, WrongTypesAreErrors) {
  const char* cases[] = {
      R"({"limit": "5"})",
      R"({"limit": 1.5})",
      R"({"sort": {"a": 1.5}})",
      R"({"sort": {"a": "x"}})",
      R"({"sort": []})",
      R"({"withCount": "true"})",
      R"({"filter": []})",
      R"({"queryLookupList": {}})",
      R"({"pipeline": {}})",
      R"({"pipeline": [1]})",
      R"([])",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(QueryOption::FromJSON(J(text)).ok()) << text;
  }
}

}  // namespace
}  // namespace platform::query
