#pragma once
// Running a query document against one collection: the stage list of pipeline.h is counted and
// read with the MongoDB helpers. The query is changed as pipeline.h describes.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/mongo/client.h"
#include "platform/query/pipeline.h"

namespace platform::query {

// Runs a plan. count_only: returns the count of its stages (nullopt when nothing matched) and
// leaves `out` untouched. Otherwise, with a count asked for, counts the first count_prefix stages
// first; then replaces `out` with the records (keys "_id" read as "id") and returns the count
// (nullopt when not asked for or nothing matched). Database errors are returned unchanged.
Result<std::optional<int64_t>> RunPlan(const Context& ctx, const mongo::Collection& coll,
                                       std::vector<json::Value>& out, const Plan& plan);

// PlanFindFilterOld, then RunPlan. Format errors come back before anything runs.
Result<std::optional<int64_t>> FindFilterOld(const Context& ctx, const mongo::Collection& coll,
                                             std::vector<json::Value>& out, json::Value& query);

// PlanFindFilterLimitOld, then RunPlan.
Result<std::optional<int64_t>> FindFilterLimitOld(const Context& ctx, const mongo::Collection& coll,
                                                  std::vector<json::Value>& out,
                                                  json::Value& query);

}  // namespace platform::query
