#include "platform/query/find.h"

#include "platform/mongo/db.h"

namespace platform::query {

Result<std::optional<int64_t>> RunPlan(const Context& ctx, const mongo::Collection& coll,
                                       std::vector<json::Value>& out, const Plan& plan) {
  if (plan.count_only) return mongo::FindCount(ctx, coll, plan.stages);
  std::optional<int64_t> count;
  if (plan.count_prefix) {
    json::Value prefix = json::Value::array();
    for (std::size_t i = 0; i < *plan.count_prefix && i < plan.stages.size(); ++i) {
      prefix.push_back(plan.stages[i]);
    }
    auto counted = mongo::FindCount(ctx, coll, prefix);
    if (!counted.ok()) return counted.error();
    count = counted.value();
  }
  Result<std::vector<json::Value>> found = mongo::FindPipeline(ctx, coll, plan.stages);
  if (!found.ok()) return found.error();
  out = std::move(found).value();
  return count;
}

Result<std::optional<int64_t>> FindFilterOld(const Context& ctx, const mongo::Collection& coll,
                                             std::vector<json::Value>& out, json::Value& query) {
  auto plan = PlanFindFilterOld(query);
  if (!plan.ok()) return plan.error();
  return RunPlan(ctx, coll, out, plan.value());
}

Result<std::optional<int64_t>> FindFilterLimitOld(const Context& ctx, const mongo::Collection& coll,
                                                  std::vector<json::Value>& out,
                                                  json::Value& query) {
  auto plan = PlanFindFilterLimitOld(query);
  if (!plan.ok()) return plan.error();
  return RunPlan(ctx, coll, out, plan.value());
}

}  // namespace platform::query
