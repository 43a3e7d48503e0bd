/*
 * Converts the query record to and from its JSON form. Writing leaves out what is unset or empty;
 * reading starts from the defaults and overwrites a field only when its key holds a value other
 * than null. Reading checks types as it goes and stops with an error naming the field, so a caller
 * never receives a partly filled record.
 */
#include "platform/query/option.h"

namespace platform::query {
namespace {

// Numbers and booleans never count as empty here, whatever their value.
bool Empty(const json::Value& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

}  // namespace

json::Value QueryOption::ToJSON() const {
  json::Value out = json::Value::object();
  // Optional fields are written whenever they are set, so a limit of 0 or a false flag still
  // appears in the output.
  if (Limit) out["limit"] = *Limit;
  if (Skip) out["skip"] = *Skip;
  if (!Sort.empty()) {
    json::Value sort = json::Value::object();
    for (const auto& [k, v] : Sort) sort[k] = v;
    out["sort"] = std::move(sort);
  }
  if (!Empty(Filter)) out["filter"] = Filter;
  if (WithCount) out["withCount"] = *WithCount;
  if (WithoutBody) out["withoutBody"] = *WithoutBody;
  if (!Empty(Project)) out["project"] = Project;
  if (!Empty(GroupFields)) out["groupFields"] = GroupFields;
  if (!Empty(GroupBy)) out["groupBy"] = GroupBy;
  if (HasForeignKey) out["hasForeignKey"] = *HasForeignKey;
  if (!Empty(QueryLookupList)) out["queryLookupList"] = QueryLookupList;
  if (SortFirst) out["sortFirst"] = *SortFirst;
  // An empty stage list is written as [], unlike the empty documents above, because only an unset
  // or null pipeline is skipped.
  if (Pipeline && !Pipeline->is_null()) out["pipeline"] = *Pipeline;
  return out;
}

Result<QueryOption> QueryOption::FromJSON(const json::Value& value) {
  QueryOption q;
  auto opt_int = [&](std::string_view key, std::optional<int64_t>& out) -> Status {
    const json::Value* v = json::FindField(value, key);
    // Returning early keeps the optional unset for a missing or null key; going on would store n's
    // initial 0 and make it look like a given value.
    if (!v || v->is_null()) return Status::Ok();
    int64_t n = 0;
    json::FieldReader r(value, "QueryOption");
    r.Int(key, n);
    if (!r.status().ok()) return r.status();
    out = n;
    return Status::Ok();
  };
  auto opt_bool = [&](std::string_view key, std::optional<bool>& out) -> Status {
    const json::Value* v = json::FindField(value, key);
    if (!v || v->is_null()) return Status::Ok();
    if (!v->is_boolean()) {
      return Error(fmt::format("json: cannot unmarshal {} into field QueryOption.{} of type bool",
                               json::TypeName(*v), key));
    }
    out = v->get<bool>();
    return Status::Ok();
  };
  auto doc = [&](std::string_view key, json::Value& out, bool array) -> Status {
    const json::Value* v = json::FindField(value, key);
    if (!v || v->is_null()) return Status::Ok();
    // The flag selects the one accepted type: an array for "queryLookupList", an object for the
    // other callers.
    if (array ? !v->is_array() : !v->is_object()) {
      return Error(fmt::format("json: cannot unmarshal {} into field QueryOption.{} of type {}",
                               json::TypeName(*v), key, array ? "array" : "object"));
    }
    out = *v;
    return Status::Ok();
  };
  if (!value.is_object() && !value.is_null()) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type QueryOption",
                             json::TypeName(value)));
  }
  // The braced list is evaluated completely, from left to right, before the loop starts. All these
  // fields are therefore read even when an early one fails, and the error returned is the first in
  // list order.
  for (Status s :
       {opt_int("limit", q.Limit), opt_int("skip", q.Skip), doc("filter", q.Filter, false),
        opt_bool("withCount", q.WithCount), opt_bool("withoutBody", q.WithoutBody),
        doc("project", q.Project, false), doc("groupFields", q.GroupFields, false),
        doc("groupBy", q.GroupBy, false), opt_bool("hasForeignKey", q.HasForeignKey),
        doc("queryLookupList", q.QueryLookupList, true), opt_bool("sortFirst", q.SortFirst)}) {
    if (!s.ok()) return s.error();
  }
  if (const json::Value* sort = json::FindField(value, "sort"); sort && !sort->is_null()) {
    if (!sort->is_object())
      return Error("json: cannot unmarshal " + std::string(json::TypeName(*sort)) +
                   " into field QueryOption.sort of type map");
    // Each direction is read like any integer field: whole numbers only, within 64 bits.
    json::FieldReader r(*sort, "QueryOption.sort");
    for (auto it = sort->begin(); it != sort->end(); ++it) {
      int64_t direction = 0;
      r.Int(it.key(), direction);
      // Checked after each entry, so the error belongs to the direction just read and nothing is
      // stored for it.
      if (!r.status().ok()) return r.status().error();
      q.Sort[it.key()] = direction;  // null reads as 0
    }
  }
  if (const json::Value* p = json::FindField(value, "pipeline"); p && !p->is_null()) {
    if (!p->is_array()) {
      return Error("json: cannot unmarshal " + std::string(json::TypeName(*p)) +
                   " into field QueryOption.pipeline of type array");
    }
    for (const json::Value& stage : *p) {
      if (!stage.is_object() && !stage.is_null()) {
        return Error("json: cannot unmarshal " + std::string(json::TypeName(stage)) +
                     " into field QueryOption.pipeline of type object");
      }
    }
    // Stored only after every stage passed the check; null stages are accepted and kept, and an
    // empty array still sets the field.
    q.Pipeline = *p;
  }
  return q;
}

}  // namespace platform::query
