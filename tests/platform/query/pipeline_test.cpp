/*
 * Plans find queries into aggregation stages and compares the plans with tables, so no server is
 * needed. Each row holds the JSON text of a query and a mask of the planners it applies to; the
 * loops parse the text anew, run one planner through RunPlanner and compare the stages, the count
 * settings or the error message. The planners share many rules but place joins differently, which
 * is why some queries appear in two rows with different results. Planning can also rewrite the
 * query it is given, and some rows check that as well.
 */
#include "platform/query/pipeline.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json_text.h"

namespace platform::query {
namespace {

using velmora::testing::J;

// The values are bits, so kBoth is kOld | kLimitOld (1 | 2 = 3) and a row can be tested against
// one planner with &.
enum Planners { kOld = 1, kLimitOld = 2, kBoth = 3 };

// Needs a single planner, not kBoth, since any value other than kOld runs PlanFindFilterLimitOld.
// The two differ over "$lookups": without grouping, kOld joins before the conditions, while
// kLimitOld joins after sort, skip and limit, so with limit 1 at most one record is joined.
Result<Plan> RunPlanner(Planners which, json::Value& query) {
  return which == kOld ? PlanFindFilterOld(query) : PlanFindFilterLimitOld(query);
}

const char* Name(Planners which) { return which == kOld ? "FindFilterOld" : "FindFilterLimitOld"; }

// Macros and not constants, because only string literals join with the raw strings next to them in
// the tables. Each is the bare body of a join, as "$lookups" lists it; in the expected stages it
// is wrapped as {"$lookup": ...}.
#define JOIN_M R"({"from": "model", "localField": "model", "foreignField": "_id", "as": "m"})"
#define JOIN_X R"({"from": "x", "localField": "a", "foreignField": "_id", "as": "xs"})"
#define JOIN_Y R"({"from": "y", "localField": "b", "foreignField": "_id", "as": "ys"})"

struct PlanCase {
  const char* name;
  // An int, because the mask is combined with single Planners values by &.
  int planners;
  const char* query;
  // The full expected list, in order. A query without "sort" gets {"_id": 1}, while an empty or
  // non-document "sort" gives no sort stage at all.
  const char* stages;
  // True when "withoutBody" is true: the plan then ends before sort, skip, limit and projection,
  // and "withCount" is not even checked, so the value "bad" passes.
  bool count_only = false;
  // How many leading stages the count runs over. For match, sort, skip it is 1, so the count sees
  // the conditions but not the page; after a grouping and its join it is 2.
  int count_prefix = -1;        // -1: no count asked for
  // Shows rewriting in place. For example, "groupBy" and "groupFields" leave the top level and
  // come back inside the filter's "$lookups" as a "$project" of the field names followed by the
  // "$group".
  const char* after = nullptr;  // the query as the planner leaves it, when checked
};

// Take the row where a ready group replaces the first join. "$lookups" holds the joins m and xs,
// and "group" is {"_id": "$k", "id": 1}. The planner drops "id", puts {"$group": {"_id": "$k"}} at
// index 0 in place of m, and removes "group" from the query. The stages are then the group, the xs
// join and the default sort. When the list starts with a "$project" instead, the join behind it is
// kept and the projection {"a": 1} gains the grouped field "n".
const PlanCase kPlanCases[] = {
    {"paging with an id key and an empty $or", kBoth,
     R"({"filter": {"deptId": "d1", "$or": []}, "skip": 20, "limit": 10})",
     R"([{"$match": {"dept._id": "d1"}}, {"$sort": {"_id": 1}}, {"$skip": 20}, {"$limit": 10}])"},
    {"nothing but the default sort", kBoth, R"({})", R"([{"$sort": {"_id": 1}}])"},
    {"null query reads as empty", kBoth, R"(null)", R"([{"$sort": {"_id": 1}}])"},
    {"id addresses _id", kBoth, R"({"filter": {"id": "x"}})",
     R"([{"$match": {"_id": "x"}}, {"$sort": {"_id": 1}}])"},
    {"keys kept as written", kBoth, R"({"filter": {"requestId": "r", "value.bpmnProcessId": "p"}})",
     R"([{"$match": {"requestId": "r"}}, {"$match": {"value.bpmnProcessId": "p"}},
         {"$sort": {"_id": 1}}])"},
    {"empty condition removed from the filter", kBoth, R"({"filter": {"status": {}, "a": 1}})",
     R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])", false, -1, R"({"filter": {"a": 1}})"},
    {"logical operator left empty adds nothing", kBoth,
     R"({"filter": {"$and": [{"x": {"$in": []}}], "$nor": [], "$or": [{}]}})",
     R"([{"$sort": {"_id": 1}}])"},
    {"top-level empty $in keeps the marker", kBoth, R"({"filter": {"status": {"$in": []}}})",
     R"([{"$match": {"status": "dropBadValueEmptyArray"}}, {"$sort": {"_id": 1}}])"},
    {"cleaned condition values", kBoth,
     R"({"filter": {"$or": [{"status": {"$in": []}}, {"typeId": "t1"}], "n": {"$gt": 1}}})",
     R"([{"$match": {"$or": [{"type._id": "t1"}]}}, {"$match": {"n": {"$gt": 1}}},
         {"$sort": {"_id": 1}}])",
     false, -1, R"({"filter": {"$or": [{}, {"type._id": "t1"}], "n": {"$gt": 1}}})"},
    {"a filter $lookup joins in key order", kBoth,
     R"({"filter": {"$lookup": )" JOIN_X R"(, "a": 1}})",
     R"([{"$lookup": )" JOIN_X R"(}, {"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
    {"empty sort document: no sort", kBoth, R"({"sort": {}})", R"([])"},
    {"sort that is no document: no sort", kBoth, R"({"sort": 5, "limit": 3})",
     R"([{"$limit": 3}])"},
    {"sort by id", kBoth, R"({"sort": {"id": -1, "name": 1}})",
     R"([{"$sort": {"_id": -1, "name": 1}}])", false, -1, R"({"sort": {"_id": -1, "name": 1}})"},
    {"skip and limit unchanged", kBoth, R"({"skip": 0, "limit": 2.5})",
     R"([{"$sort": {"_id": 1}}, {"$skip": 0}, {"$limit": 2.5}])"},
    {"project as given", kBoth, R"({"project": {"a": 1}})",
     R"([{"$sort": {"_id": 1}}, {"$project": {"a": 1}}])"},
    {"group by fields and key", kBoth,
     R"({"filter": {"a": 1}, "groupFields": {"total": {"$sum": "$amount"}},
         "groupBy": {"d": "$dept"}})",
     R"([{"$match": {"a": 1}},
         {"$group": {"_id": {"d": "$dept"}, "total": {"$sum": "$amount"}}},
         {"$sort": {"_id": 1}}, {"$project": {"total": 1}}])",
     false, -1,
     R"({"filter": {"a": 1, "$lookups": [{"$project": {"total": 1}},
         {"$group": {"_id": {"d": "$dept"}, "total": {"$sum": "$amount"}}}]}})"},
    {"group by fields only: one group, projection merged into project", kBoth,
     R"({"filter": {}, "groupFields": {"n": {"$sum": 1}}, "project": {"a": 1}})",
     R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}},
         {"$project": {"a": 1, "n": 1}}])",
     false, -1,
     R"({"filter": {"$lookups": [{"$project": {"n": 1}}, {"$group": {"_id": null, "n": {"$sum": 1}}}]},
         "project": {"a": 1, "n": 1}})"},
    {"grouping needs a filter", kBoth, R"({"groupBy": {"k": "$k"}, "groupFields": {"n": 1}})",
     R"([{"$sort": {"_id": 1}}])", false, -1,
     R"({"groupBy": {"k": "$k"}, "groupFields": {"n": 1}})"},
    {"ready group takes the first join's place and loses its id", kOld,
     R"({"filter": {"$lookups": [)" JOIN_M "," JOIN_X R"(]}, "group": {"_id": "$k", "id": 1}})",
     R"([{"$group": {"_id": "$k"}}, {"$lookup": )" JOIN_X R"(}, {"$sort": {"_id": 1}}])", false, -1,
     R"({"filter": {"$lookups": [{"$group": {"_id": "$k"}}, )" JOIN_X R"(]}})"},
    {"group after an empty $lookups", kBoth,
     R"({"filter": {"$lookups": []}, "groupBy": {"k": "$k"}})",
     R"([{"$group": {"_id": {"k": "$k"}}}, {"$sort": {"_id": 1}}])"},
    {"group after a leading projection", kOld,
     R"({"filter": {"$lookups": [{"$project": {"a": 1}}, )" JOIN_X R"(]},
         "groupFields": {"n": {"$sum": 1}}, "groupBy": {"k": "$k"}})",
     R"([{"$group": {"_id": {"k": "$k"}, "n": {"$sum": 1}}}, {"$lookup": )" JOIN_X R"(},
         {"$sort": {"_id": 1}}, {"$project": {"a": 1, "n": 1}}])"},
    {"group after a leading projection, joins after the page", kLimitOld,
     R"({"filter": {"$lookups": [{"$project": {"a": 1}}, )" JOIN_X R"(]},
         "groupFields": {"n": {"$sum": 1}}, "groupBy": {"k": "$k"}})",
     R"([{"$group": {"_id": {"k": "$k"}, "n": {"$sum": 1}}}, {"$lookup": )" JOIN_X R"(},
         {"$sort": {"_id": 1}}, {"$lookup": )" JOIN_X R"(}, {"$project": {"a": 1, "n": 1}}])"},
    {"grouping element: joins around it, modelId is the group key", kOld,
     R"({"filter": {"modelId": "m", "$lookups": [)" JOIN_M
     R"(, {"$group": {"_id": "$model"}}, )" JOIN_X R"(]}, "limit": 5})",
     R"([{"$lookup": )" JOIN_M R"(}, {"$match": {"model": "m"}}, {"$group": {"_id": "$model"}},
         {"$lookup": )" JOIN_X R"(}, {"$sort": {"_id": 1}}, {"$limit": 5}])"},
    {"grouping element: joins after the page, modelId addresses the model", kLimitOld,
     R"({"filter": {"modelId": "m", "$lookups": [)" JOIN_M
     R"(, {"$group": {"_id": "$model"}}, )" JOIN_X R"(]}, "limit": 5})",
     R"([{"$match": {"model._id": "m"}}, {"$group": {"_id": "$model"}}, {"$lookup": )" JOIN_X R"(},
         {"$sort": {"_id": 1}}, {"$limit": 5}, {"$lookup": )" JOIN_M R"(},
         {"$lookup": )" JOIN_X R"(}])"},
    {"joins without grouping", kOld,
     R"({"filter": {"a": 1, "$lookups": [)" JOIN_X R"(, {"$project": {"a": 1, "xs": 1}}]}})",
     R"([{"$lookup": )" JOIN_X R"(}, {"$match": {"a": 1}}, {"$sort": {"_id": 1}},
         {"$project": {"a": 1, "xs": 1}}])"},
    {"joins without grouping come after the page", kLimitOld,
     R"({"filter": {"a": 1, "$lookups": [)" JOIN_X
     R"(, {"$project": {"a": 1, "xs": 1}}]}, "limit": 1})",
     R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$limit": 1}, {"$lookup": )" JOIN_X R"(},
         {"$project": {"a": 1, "xs": 1}}])"},
    {"foreign-key joins before the conditions", kLimitOld,
     R"({"hasForeignKey": true, "queryLookupList": [)" JOIN_X "," JOIN_Y
     R"(], "filter": {"a": 1}})",
     R"([{"$lookup": )" JOIN_X R"(}, {"$lookup": )" JOIN_Y R"(}, {"$match": {"a": 1}},
         {"$sort": {"_id": 1}}])"},
    {"foreign-key joins after the conditions", kLimitOld,
     R"({"hasForeignKey": true, "sortFirst": true, "queryLookupList": [)" JOIN_X "," JOIN_Y
     R"(], "filter": {"a": 1}})",
     R"([{"$match": {"a": 1}}, {"$lookup": )" JOIN_X R"(}, {"$lookup": )" JOIN_Y R"(},
         {"$sort": {"_id": 1}}])"},
    {"foreign-key joins need the boolean true", kLimitOld,
     R"({"hasForeignKey": "true", "queryLookupList": [)" JOIN_X R"(], "filter": {"a": 1}})",
     R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
    {"foreign-key list that is no array", kLimitOld,
     R"({"hasForeignKey": true, "sortFirst": "yes", "queryLookupList": {"a": 1}, "filter": {"a": 1}})",
     R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
    {"foreign-key joins are not read by the other conversion", kOld,
     R"({"hasForeignKey": true, "queryLookupList": [)" JOIN_X R"(]})",
     R"([{"$sort": {"_id": 1}}])"},
    {"count only", kBoth,
     R"({"filter": {"a": 1}, "withoutBody": true, "withCount": "bad", "limit": 1})",
     R"([{"$match": {"a": 1}}])", true},
    {"count only includes the grouping stage", kOld,
     R"({"filter": {"a": 1, "$lookups": [{"$group": {"_id": "$a"}}]}, "withoutBody": true})",
     R"([{"$match": {"a": 1}}, {"$group": {"_id": "$a"}}])", true},
    {"count only comes before the grouping stage", kLimitOld,
     R"({"filter": {"a": 1, "$lookups": [{"$group": {"_id": "$a"}}]}, "withoutBody": true})",
     R"([{"$match": {"a": 1}}])", true},
    {"withoutBody false reads records", kBoth, R"({"withoutBody": false})",
     R"([{"$sort": {"_id": 1}}])"},
    {"count of the conditions beside the page", kBoth,
     R"({"filter": {"a": 1}, "withCount": true, "skip": 1})",
     R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$skip": 1}])", false, 1},
    {"count after grouping", kLimitOld,
     R"({"filter": {"$lookups": [{"$group": {"_id": "$a"}}, )" JOIN_X R"(]}, "withCount": true})",
     R"([{"$group": {"_id": "$a"}}, {"$lookup": )" JOIN_X R"(}, {"$sort": {"_id": 1}},
         {"$lookup": )" JOIN_X R"(}])",
     false, 2},
};

TEST(PlanStages, Cases) {
  for (const PlanCase& c : kPlanCases) {
    // One query can plan differently here: beside a "$group" on "$model", "modelId" becomes the
    // key "model" for kOld but "model._id" for kLimitOld.
    for (Planners which : {kOld, kLimitOld}) {
      if (!(c.planners & which)) continue;
      SCOPED_TRACE(std::string(c.name) + " / " + Name(which));
      // Parsed inside the planner loop, since the first planner may already have changed its copy.
      json::Value query = J(c.query);
      auto plan = RunPlanner(which, query);
      ASSERT_TRUE(plan.ok()) << plan.error().message();
      // Both sides are dumped from parsed values, so the spacing of the table text does not
      // matter, but the order of the stages does.
      EXPECT_EQ(json::Dump(plan->stages), json::Dump(J(c.stages)));
      EXPECT_EQ(plan->count_only, c.count_only);
      // A negative number means that the optional must be empty, which differs from 0, a count
      // over no stages.
      if (c.count_prefix < 0) {
        EXPECT_FALSE(plan->count_prefix.has_value());
      } else {
        ASSERT_TRUE(plan->count_prefix.has_value());
        EXPECT_EQ(*plan->count_prefix, static_cast<std::size_t>(c.count_prefix));
      }
      // Rows without this text say nothing about the query afterwards, even where planning changes
      // it.
      if (c.after) {
        EXPECT_EQ(json::Dump(query), json::Dump(J(c.after)));
      }
    }
  }
}

// A missing filter is accepted, but a filter that is present must be a document, so null is
// refused there although a null query reads as empty. The texts are compared exactly, so rewording
// a message breaks its row.
TEST(PlanStages, FormatErrors) {
  struct Case {
    int planners;
    const char* query;
    // The value "__none__" marks a row whose plan must succeed.
    const char* error;
  } cases[] = {
      {kBoth, R"({"filter": []})", "filter格式不正确"},
      {kBoth, R"({"filter": null})", "filter格式不正确"},
      {kBoth, R"({"filter": "a=1"})", "filter格式不正确"},
      {kBoth, R"({"filter": {"$lookups": {"from": "x"}}})", "$lookups的值数据格式不正确"},
      {kBoth, R"({"filter": {"$lookups": [{"$project": 1}]}})",
       "$lookups的关联查询时内部project格式错误，不是bson.M"},
      {kBoth, R"({"filter": {"$lookups": ["x"]}})", kLookupsElementError},
      {kBoth, R"({"filter": {"$lookups": [1]}, "groupBy": {"k": "$k"}})", kLookupsElementError},
      {kBoth, R"({"withoutBody": "true"})", "withoutBody格式不正确"},
      {kBoth, R"({"withCount": "true"})", "withCount格式不正确"},
      {kBoth, R"({"withCount": 1})", "withCount格式不正确"},
      {kBoth, R"([])", kQueryError},
      // The conversion that joins after the page finds a bad projection only there, after the
      // count check.
      {kLimitOld, R"({"filter": {"$lookups": [{"$project": []}]}, "withCount": "x"})",
       "withCount格式不正确"},
      {kOld, R"({"filter": {"$lookups": [{"$project": []}]}, "withCount": "x"})",
       "$lookups的关联查询时内部project格式错误，不是bson.M"},
      {kLimitOld, R"({"filter": {"$lookups": 1}, "withoutBody": true})", "__none__"},
  };
  for (const auto& c : cases) {
    for (Planners which : {kOld, kLimitOld}) {
      // Rows for a single planner matter here: with a bad projection and a bad "withCount"
      // together, kLimitOld reports "withCount" and kOld reports the projection.
      if (!(c.planners & which)) continue;
      SCOPED_TRACE(std::string(c.query) + " / " + Name(which));
      json::Value query = J(c.query);
      auto plan = RunPlanner(which, query);
      // Wrapped in std::string to compare the text; two const char* values would compare as
      // addresses.
      if (std::string(c.error) == "__none__") {
        // Counting ends the conversion before "$lookups" is looked at.
        ASSERT_TRUE(plan.ok()) << plan.error().message();
        EXPECT_TRUE(plan->count_only);
        // A successful plan has no error to compare, so the checks below must not run.
        continue;
      }
      // Stops the test here on an unexpected success, before the error is read from a result that
      // has none.
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace platform::query
