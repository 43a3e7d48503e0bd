#pragma once
// Turning a query document (the JSON form of QueryOption, plus "group": a ready "$group"
// argument) into an aggregation stage list. Building is separate from running (find.h) so that
// the stage lists can be checked as built.
//
// Filter entries: "$lookup" (one join), "$lookups" (an array of joins, {"$project": …} and
// {"$group": …} elements; the latter marks where the grouping stage goes), any other key a
// condition that becomes one "$match" stage. Entries are visited in the document's key order.

#include <cstddef>
#include <optional>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace platform::query {

// What to run for one query.
struct Plan {
  // The stage list: read into the result list, or only counted when `count_only`.
  json::Value stages = json::Value::array();
  // "withoutBody": count `stages`, read no records.
  bool count_only = false;
  // "withCount": the count is taken over the first `count_prefix` stages.
  std::optional<std::size_t> count_prefix;
};

// Stages in the order of FindFilterOld: the joins of "$lookups" up to the grouping element, the
// conditions ("modelId" → "model" when grouped), the grouping stage and the joins after it, then
// sort, skip, limit and project. Changes `query` (see below).
Result<Plan> PlanFindFilterOld(json::Value& query);

// Stages in the order of FindFilterLimitOld: the joins of "queryLookupList" (with
// "hasForeignKey"; after the conditions with "sortFirst"), the conditions, the grouping stage,
// sort, skip, limit, then the joins of "$lookups" (for the page only), then project.
Result<Plan> PlanFindFilterLimitOld(json::Value& query);

// Both planners change the query they are given: "groupFields", "groupBy" and "group" are removed,
// a new "$lookups" is stored in the filter, empty conditions are removed from the filter, keys
// inside condition values are rewritten, "id" moves to "_id" in "sort" and the projected fields
// are added to "project". A query belongs to one call; pass a copy when it is needed afterwards.
//
// Errors (returned before anything runs): "filter格式不正确", "$lookups的值数据格式不正确",
// "$lookups的关联查询时内部project格式错误，不是bson.M", "withoutBody格式不正确",
// "withCount格式不正确", kLookupsElementError for a "$lookups" element that is no document, and
// kQueryError for a query that is neither a document nor null (null reads as {}).
inline constexpr const char* kLookupsElementError = "$lookups的元素格式不正确，不是bson.M";
inline constexpr const char* kQueryError = "query格式不正确";

}  // namespace platform::query
