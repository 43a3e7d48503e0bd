/*
 * Translates a query document into an ordered list of aggregation stages, with marks telling the
 * runner what to count. Both entry points drive one Planner through a fixed sequence: Start checks
 * the query and folds the grouping fields into the filter's "$lookups", the middle steps append
 * joins, conditions and the group, and the last ones append paging and projection. The steps share
 * the stage list and a projection set that is filled early and used last, so their order decides
 * the result. The query is edited in place and the planner points into it, so it must outlive the
 * planner.
 */
#include "platform/query/pipeline.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/query/condition.h"

namespace platform::query {
namespace {

constexpr const char* kFilterError = "filter格式不正确";
constexpr const char* kLookupsError = "$lookups的值数据格式不正确";
constexpr const char* kWithoutBodyError = "withoutBody格式不正确";
constexpr const char* kWithCountError = "withCount格式不正确";

Error LookupsProjectError() {
  return Errorf("{}的关联查询时内部project格式错误，不是bson.M", "$lookups");
}

json::Value Doc(const std::string& key, json::Value value) {
  json::Value d = json::Value::object();
  d[key] = std::move(value);
  return d;
}

// The member `key` of a document, or nullptr.
json::Value* Member(json::Value& doc, const std::string& key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// One conversion in progress: the query, the stages so far and the projection set.
class Planner {
 public:
  explicit Planner(json::Value& query) : query_(query) {}

  // Must run before the other steps: it sets filter_, and they take a null filter_ to mean no
  // conditions, joins or group. A missing filter is accepted, but one present as null is an error.
  Status Start() {
    if (query_.is_null()) query_ = json::Value::object();
    if (!query_.is_object()) return Error(kQueryError);
    filter_ = Member(query_, "filter");
    if (filter_ && !filter_->is_object()) return Error(kFilterError);
    return PrepareGrouping();
  }

  // FindFilterOld, step A: the joins before the grouping element; tells whether there is one.
  Result<bool> JoinsBeforeGroup() {
    if (!filter_) return false;
    auto lookups = Lookups();
    if (!lookups.ok()) return lookups.error();
    for (json::Value& element : *lookups.value()) {
      if (!element.is_object()) return Error(kLookupsElementError);
      // Stops at the grouping element; GroupStage handles the rest. With [join A, {"$group": G},
      // join B] this step appends join A, and GroupStage later appends G and join B, with the
      // conditions in between.
      if (element.contains("$group")) return true;
      if (Status s = TakeProject(element); !s.ok()) return s.error();
      if (!element.contains("$project")) Append("$lookup", element);
    }
    return false;
  }

  // FindFilterLimitOld, steps A and B.
  Status JoinsAndConditions() {
    // The joins of "queryLookupList" count only when "hasForeignKey" is the boolean true; when it
    // is missing, false or of another type, just the conditions are appended.
    const json::Value* has_foreign_key = Member(query_, "hasForeignKey");
    if (!has_foreign_key || !has_foreign_key->is_boolean() || !has_foreign_key->get<bool>()) {
      Conditions(false);
      return Status::Ok();
    }
    json::Value list = json::Value::array();
    if (const json::Value* l = Member(query_, "queryLookupList"); l && l->is_array()) list = *l;
    const json::Value* sort_first = Member(query_, "sortFirst");
    // With "sortFirst" true the conditions come first, so the joins see only matching records;
    // otherwise the conditions come after the joins and can also test joined fields.
    bool conditions_first = sort_first && sort_first->is_boolean() && sort_first->get<bool>();
    if (conditions_first) Conditions(false);
    for (const json::Value& element : list) Append("$lookup", element);
    if (!conditions_first) Conditions(false);
    return Status::Ok();
  }

  // Only looks for a grouping element and appends nothing, because this plan places its "$lookups"
  // joins after the page.
  Result<bool> HasGroup() {
    if (!filter_) return false;
    auto lookups = Lookups();
    if (!lookups.ok()) return lookups.error();
    for (const json::Value& element : *lookups.value()) {
      if (!element.is_object()) return Error(kLookupsElementError);
      if (element.contains("$group")) return true;
    }
    return false;
  }

  // The conditions of the filter, one "$match" stage each ("$lookup" entries become joins).
  void Conditions(bool model_is_group_key) {
    if (!filter_) return;
    // The keys are copied because the loop erases entries from the filter it walks.
    std::vector<std::string> keys;
    for (auto it = filter_->begin(); it != filter_->end(); ++it) keys.push_back(it.key());
    for (const std::string& key : keys) {
      json::Value& value = (*filter_)[key];
      if (key == "$lookup") {
        Append("$lookup", value);
        continue;
      }
      // The other steps turn this list into joins, a group and the projection set; it is not a
      // condition.
      if (key == "$lookups") continue;
      if (value.is_object() && value.empty()) {
        filter_->erase(key);
        continue;
      }
      std::string field = RewriteConditionKey(key, model_is_group_key);
      json::Value cleaned = RemoveEmptyOrNilArray(value);
      bool logical = field == "$and" || field == "$or" || field == "$nor";
      // MongoDB refuses these operators with an empty array. For
      // {"deptId":"7","$or":[{"id":{"$in":[]}}]} the "$or" list is cleaned down to [] and gives no
      // stage, leaving just {"$match":{"dept._id":"7"}}.
      if (logical && cleaned.is_array() && cleaned.empty()) continue;
      Append("$match", Doc(field, std::move(cleaned)));
    }
  }

  // The grouping stage, followed by the joins listed after the grouping element.
  Status GroupStage() {
    if (!filter_) return Status::Ok();
    auto lookups = Lookups();
    if (!lookups.ok()) return lookups.error();
    bool after = false;
    for (const json::Value& element : *lookups.value()) {
      if (!element.is_object()) return Error(kLookupsElementError);
      // Tested before the flag is set, so the grouping element itself does not become a join.
      // Elements ahead of it are left to the join steps.
      if (after) Append("$lookup", element);
      if (auto it = element.find("$group"); it != element.end()) {
        Append("$group", *it);
        after = true;
      }
    }
    return Status::Ok();
  }

  // FindFilterLimitOld, step D: every join of "$lookups", placed after the page.
  Status JoinsAfterPage() {
    // Running after "$limit", these joins are computed only for the records the page kept.
    // Grouping elements are skipped because GroupStage has already placed them.
    if (!filter_) return Status::Ok();
    auto lookups = Lookups();
    if (!lookups.ok()) return lookups.error();
    for (json::Value& element : *lookups.value()) {
      if (!element.is_object()) return Error(kLookupsElementError);
      if (element.contains("$project")) {
        if (Status s = TakeProject(element); !s.ok()) return s;
      } else if (!element.contains("$group")) {
        Append("$lookup", element);
      }
    }
    return Status::Ok();
  }

  // "withoutBody": true ends the plan with a count of the stages so far.
  Result<bool> WithoutBody() {
    // A missing key means false, while a null or any other non-boolean is an error. When it is
    // true the caller takes the plan at once, so paging and projection never affect the count.
    const json::Value* v = Member(query_, "withoutBody");
    if (!v) return false;
    if (!v->is_boolean()) return Error(kWithoutBodyError);
    if (!v->get<bool>()) return false;
    plan_.count_only = true;
    return true;
  }

  Status WithCount() {
    const json::Value* v = Member(query_, "withCount");
    if (!v) return Status::Ok();
    if (!v->is_boolean()) return Error(kWithCountError);
    // Records how many stages exist now, so it must run before Page: with two "$match" stages the
    // prefix is 2, and the total ignores the "$sort", "$skip" and "$limit" that follow.
    if (v->get<bool>()) plan_.count_prefix = plan_.stages.size();
    return Status::Ok();
  }

  // Sort (by "_id" when none is given), skip and limit.
  void Page() {
    // The default order applies only when the key is missing; a "sort" that is empty or not a
    // document adds no stage.
    if (json::Value* sort = Member(query_, "sort")) {
      if (sort->is_object() && !sort->empty()) {
        if (auto id = sort->find("id"); id != sort->end()) {
          json::Value direction = std::move(*id);
          sort->erase("id");
          (*sort)["_id"] = std::move(direction);
        }
        Append("$sort", *sort);
      }
    } else {
      Append("$sort", Doc("_id", 1));
    }
    // Skip goes before limit, so skip 20 with limit 10 gives records 21 to 30.
    if (const json::Value* skip = Member(query_, "skip")) Append("$skip", *skip);
    if (const json::Value* limit = Member(query_, "limit")) Append("$limit", *limit);
  }

  void Project() {
    // Merges the projection set over the query's own projection, the set winning on equal keys:
    // {"name":1} with the set {"total":1} gives {"name":1,"total":1}. With no "project" and an
    // empty set there is no stage, and whole records come back.
    if (json::Value* project = Member(query_, "project")) {
      if (project->is_object()) {
        for (auto it = projection_.begin(); it != projection_.end(); ++it) {
          (*project)[it.key()] = it.value();
        }
      }
      Append("$project", *project);
    } else if (!projection_.empty()) {
      Append("$project", projection_);
    }
  }

  // Moves the plan out, so it is the last call on a planner.
  Plan Take() { return std::move(plan_); }

 private:
  void Append(const std::string& op, json::Value argument) {
    plan_.stages.push_back(Doc(op, std::move(argument)));
  }

  // The filter's "$lookups" as an array (an empty one when absent).
  Result<json::Value*> Lookups() {
    // Needs a non-null filter_, which each caller checks first. The pointer leads into the query
    // or to empty_, so it must not be kept beyond the planner.
    json::Value* lookups = Member(*filter_, "$lookups");
    if (!lookups) return &empty_;
    if (!lookups->is_array()) return Error(kLookupsError);
    return lookups;
  }

  // A {"$project": document} element of "$lookups" sets the projection set.
  Status TakeProject(const json::Value& element) {
    auto it = element.find("$project");
    if (it == element.end()) return Status::Ok();
    if (!it->is_object()) return LookupsProjectError();
    // Replaces the whole set rather than adding to it, which is why PrepareGrouping first copies
    // the grouped fields into a leading "$project" element.
    projection_ = *it;
    return Status::Ok();
  }

  // Folds "groupFields", "groupBy" and "group" into a {"$group": …} element of the filter's
  // "$lookups", with the grouped fields in the projection set.
  Status PrepareGrouping() {
    // Without a filter there is no "$lookups" to hold the group, so the grouping fields are
    // ignored.
    if (!filter_) return Status::Ok();
    json::Value group = json::Value::object();
    bool by_fields = false;
    if (json::Value* fields = Member(query_, "groupFields"); fields && fields->is_object()) {
      // Grouped field names enter the projection set so that the final "$project" keeps the
      // computed values.
      for (auto it = fields->begin(); it != fields->end(); ++it) projection_[it.key()] = 1;
      group = std::move(*fields);
      query_.erase("groupFields");
      by_fields = true;
    }
    if (json::Value* by = Member(query_, "groupBy"); by && by->is_object()) {
      // For example, groupFields {"total":{"$sum":"$n"}} with groupBy {"dept":"$dept"} becomes the
      // group {"total":{"$sum":"$n"},"_id":{"dept":"$dept"}}.
      group["_id"] = std::move(*by);
      query_.erase("groupBy");
      query_["group"] = std::move(group);
    } else if (by_fields) {
      // A null "_id" makes MongoDB gather all records into a single group.
      group["_id"] = nullptr;
      query_.erase("groupBy");
      query_["group"] = std::move(group);
    }
    // Picks up the group built above or, when neither field was usable, one the query supplied
    // itself under "group".
    json::Value* ready = Member(query_, "group");
    if (!ready || !ready->is_object()) return Status::Ok();
    json::Value g = std::move(*ready);
    query_.erase("group");
    g.erase("id");

    // The new list is built separately and stored last, because lookups points into the one it
    // replaces.
    json::Value list = json::Value::array();
    json::Value* lookups = Member(*filter_, "$lookups");
    if (lookups && lookups->is_array() && !lookups->empty()) {
      json::Value& first = (*lookups)[0];
      if (!first.is_object()) return Error(kLookupsElementError);
      // A leading projection stays ahead of the group: [{"$project":{"name":1}}, join] with the
      // grouped field "total" becomes [{"$project":{"name":1,"total":1}}, group, join].
      if (json::Value* project = Member(first, "$project"); project && project->is_object()) {
        for (auto it = projection_.begin(); it != projection_.end(); ++it) {
          (*project)[it.key()] = 1;
        }
        list.push_back(first);
      }
      // Without a projection the grouping element takes the first element's place.
      list.push_back(Doc("$group", std::move(g)));
      for (std::size_t i = 1; i < lookups->size(); ++i) list.push_back((*lookups)[i]);
    } else if (lookups && lookups->is_array()) {
      list.push_back(Doc("$group", std::move(g)));
    } else {
      list.push_back(Doc("$project", projection_));
      list.push_back(Doc("$group", std::move(g)));
    }
    (*filter_)["$lookups"] = std::move(list);
    return Status::Ok();
  }

  json::Value& query_;
  // Points into query_; null when the query has no filter.
  json::Value* filter_ = nullptr;
  json::Value projection_ = json::Value::object();
  // Stands in for a missing "$lookups", so that reading it does not add an entry to the query.
  json::Value empty_ = json::Value::array();
  Plan plan_;
};

}  // namespace

// Stage order: joins before the group, conditions, group with its later joins, page, projection.
// The count is decided after the group, so for a grouped query it counts groups.
Result<Plan> PlanFindFilterOld(json::Value& query) {
  Planner p(query);
  if (Status s = p.Start(); !s.ok()) return s.error();
  auto grouped = p.JoinsBeforeGroup();
  if (!grouped.ok()) return grouped.error();
  // Whether a group exists also decides how "modelId" is addressed.
  p.Conditions(grouped.value());
  if (grouped.value()) {
    if (Status s = p.GroupStage(); !s.ok()) return s.error();
  }
  auto count_only = p.WithoutBody();
  if (!count_only.ok()) return count_only.error();
  if (count_only.value()) return p.Take();
  if (Status s = p.WithCount(); !s.ok()) return s.error();
  p.Page();
  p.Project();
  return p.Take();
}

Result<Plan> PlanFindFilterLimitOld(json::Value& query) {
  Planner p(query);
  if (Status s = p.Start(); !s.ok()) return s.error();
  if (Status s = p.JoinsAndConditions(); !s.ok()) return s.error();
  auto count_only = p.WithoutBody();
  if (!count_only.ok()) return count_only.error();
  // Decided before the group is added, so here a count without records covers the ungrouped
  // records.
  if (count_only.value()) return p.Take();
  auto grouped = p.HasGroup();
  if (!grouped.ok()) return grouped.error();
  if (grouped.value()) {
    if (Status s = p.GroupStage(); !s.ok()) return s.error();
  }
  // Unlike the count-only case above, this prefix includes the grouping stages.
  if (Status s = p.WithCount(); !s.ok()) return s.error();
  p.Page();
  if (Status s = p.JoinsAfterPage(); !s.ok()) return s.error();
  p.Project();
  return p.Take();
}

}  // namespace platform::query
