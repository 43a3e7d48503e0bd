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

// What a query found: the records (keys "_id" read as "id") and their count where one was asked
// for (nullopt when not asked for or nothing matched).
struct Found {
  std::vector<json::Value> records;
  std::optional<int64_t> count;
};

// Runs a plan. count_only: only the count of its stages, no records. Otherwise, with a count asked
// for, counts the first count_prefix stages first; then reads the records. Database errors are
// returned unchanged.
Result<Found> RunPlan(const Context& ctx, const mongo::Collection& coll, const Plan& plan);

// PlanFindFilterOld, then RunPlan. Format errors come back before anything runs.
Result<Found> FindFilterOld(const Context& ctx, const mongo::Collection& coll, json::Value& query);

// PlanFindFilterLimitOld, then RunPlan.
Result<Found> FindFilterLimitOld(const Context& ctx, const mongo::Collection& coll,
                                 json::Value& query);

}  // namespace platform::query
