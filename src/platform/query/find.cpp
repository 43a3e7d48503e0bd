/*
 * Carries a query document from plan to result: the two entry points differ in the planner they
 * call, and RunPlan then makes one or two database reads, the count before the records. The first
 * failure ends the run, so a caller gets a complete result or an error.
 */
#include "platform/query/find.h"

#include "platform/mongo/db.h"

namespace platform::query {

Result<Found> RunPlan(const Context& ctx, const mongo::Collection& coll, const Plan& plan) {
  Found found;
  if (plan.count_only) {
    auto counted = mongo::FindCount(ctx, coll, plan.stages);
    if (!counted.ok()) return counted.error();
    found.count = counted.value();
    return found;
  }
  // This tests whether the optional is set, not its number: a prefix of 0 is still a request and
  // counts with an empty stage list.
  if (plan.count_prefix) {
    json::Value prefix = json::Value::array();
    for (std::size_t i = 0; i < *plan.count_prefix && i < plan.stages.size(); ++i) {
      prefix.push_back(plan.stages[i]);
    }
    auto counted = mongo::FindCount(ctx, coll, prefix);
    if (!counted.ok()) return counted.error();
    found.count = counted.value();
  }
  Result<std::vector<json::Value>> records = mongo::FindPipeline(ctx, coll, plan.stages);
  if (!records.ok()) return records.error();
  found.records = std::move(records).value();
  return found;
}

Result<Found> FindFilterOld(const Context& ctx, const mongo::Collection& coll, json::Value& query) {
  auto plan = PlanFindFilterOld(query);
  if (!plan.ok()) return plan.error();
  return RunPlan(ctx, coll, plan.value());
}

Result<Found> FindFilterLimitOld(const Context& ctx, const mongo::Collection& coll,
                                 json::Value& query) {
  auto plan = PlanFindFilterLimitOld(query);
  if (!plan.ok()) return plan.error();
  return RunPlan(ctx, coll, plan.value());
}

}  // namespace platform::query
