#include "platform/query/condition.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

namespace platform::query {
namespace {

using velmora::testing::J;

TEST(RemoveEmptyOrNilArray, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // An "$in" over nothing drops the condition, inside logical operators too.
      {R"({"$or": [{"status": {"$in": []}}, {"typeId": "t1"}]})",
       R"({"$or": [{"type._id": "t1"}]})"},
      {R"({"$in": []})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": null})", R"("dropBadValueEmptyArray")"},
      {R"({"a": {"$in": null}, "b": 1})", R"({"b": 1})"},
      // Other "$in" lists stay exactly as they are: their elements are not walked.
      {R"({"$in": [{"deptId": "x"}, {}]})", R"({"$in": [{"deptId": "x"}, {}]})"},
      // An operator left with an empty list is removed; a field is not.
      {R"({"$and": [{"a": {"$in": []}}], "tags": []})", R"({"tags": []})"},
      {R"({"$and": [{"a": {"$in": []}}]})", R"({})"},
      // Key rewriting inside values has no exceptions.
      {R"({"id": "x", "requestId": "r", "owner": {"deptId": "d"}})",
       R"({"_id": "x", "owner": {"dept._id": "d"}, "request._id": "r"})"},
      {R"({"Id": 1})", R"({"._id": 1})"},
      // Arrays drop elements that end up empty, and keep other kinds of element.
      {R"([{}, 1, {"a": {"$in": []}}, "s", [], {"b": 2}])", R"([1, "s", [], {"b": 2}])"},
      // A marker element is not an empty document: it stays.
      {R"([{"$in": []}])", R"(["dropBadValueEmptyArray"])"},
      {R"("text")", R"("text")"},
      {R"(null)", R"(null)"},
      {R"(12)", R"(12)"},
  };
  for (const auto& c : cases) {
    json::Value in = J(c.in);
    EXPECT_EQ(json::Dump(RemoveEmptyOrNilArray(in)), json::Dump(J(c.want))) << c.in;
  }
}

TEST(RemoveEmptyOrNilArray, ChangesDocumentsInPlace) {
  // Documents are rewritten where they are, the cleaned value stored back under its key; an array
  // comes back as a new one, its documents rewritten in place.
  json::Value doc = J(R"({"owner": {"deptId": "d"}, "$or": [{"userId": "u"}, {}]})");
  json::Value r = RemoveEmptyOrNilArray(doc);
  EXPECT_EQ(json::Dump(doc), R"({"$or":[{"user._id":"u"}],"owner":{"dept._id":"d"}})");
  EXPECT_EQ(json::Dump(r), json::Dump(doc));

  json::Value list = J(R"([{"userId": "u"}, {}])");
  r = RemoveEmptyOrNilArray(list);
  EXPECT_EQ(json::Dump(list), R"([{"user._id":"u"},{}])");
  EXPECT_EQ(json::Dump(r), R"([{"user._id":"u"}])");
}

TEST(RewriteConditionKey, Cases) {
  struct Case {
    const char* key;
    bool model_is_group_key;
    const char* want;
  } cases[] = {
      {"id", false, "_id"},
      {"deptId", false, "dept._id"},
      {"requestId", false, "requestId"},
      {"value.bpmnProcessId", false, "value.bpmnProcessId"},
      {"modelId", false, "model._id"},
      {"modelId", true, "model"},
      {"Id", false, "._id"},
      {"ID", false, "ID"},
      {"d", false, "d"},
      {"$or", true, "$or"},
      {"identity", false, "identity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteConditionKey(c.key, c.model_is_group_key), c.want)
        << c.key << " " << c.model_is_group_key;
  }
}

}  // namespace
}  // namespace platform::query
