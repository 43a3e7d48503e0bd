/*
 * Rewrites filter keys and values into the form the database stage expects. The recursive cleaner
 * works from the innermost value outwards: an inner document reports an empty "$in" through a
 * marker string, and the level above reacts by removing the entry.
 */
#include "platform/query/condition.h"

#include <utility>
#include <vector>

namespace platform::query {
namespace {

bool EndsWithId(std::string_view key) { return key.size() >= 2 && key.ends_with("Id"); }

std::string IdPath(std::string_view key) {
  return std::string(key.substr(0, key.size() - 2)) + "._id";
}

bool IsMarker(const json::Value& v) {
  return v.is_string() && v.get_ref<const std::string&>() == kDropBadValueEmptyArray;
}

}  // namespace

json::Value RemoveEmptyOrNilArray(json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (json::Value& element : value) {
      json::Value r = RemoveEmptyOrNilArray(element);
      // Lets emptiness travel upwards: in {"$and":[{"deptId":{"$in":[]}}]} the inner entry is
      // removed, its document becomes {} and is left out here, and the resulting [] then removes
      // "$and" itself.
      if (r.is_object() && r.empty()) continue;
      out.push_back(std::move(r));
    }
    return out;
  }
  if (!value.is_object()) return value;

  // Keys are taken up front: entries are removed and renamed while walking.
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());

  for (const std::string& key : keys) {
    auto it = value.find(key);
    if (it == value.end()) continue;  // replaced by a renamed entry earlier in this walk
    if (key == "$in") {
      if (it->is_null() || (it->is_array() && it->empty())) {
        return json::Value(kDropBadValueEmptyArray);
      }
      continue;
    }
    // The result is a value of its own, so it stays valid when the entry is erased below.
    json::Value r = RemoveEmptyOrNilArray(*it);
    if (IsMarker(r) || (r.is_array() && r.empty() && key.starts_with('$'))) {
      value.erase(key);
    } else if (key == "id") {
      value.erase(key);
      value["_id"] = std::move(r);
    } else if (EndsWithId(key)) {
      value.erase(key);
      value[IdPath(key)] = std::move(r);
    } else {
      *it = std::move(r);
    }
  }
  return value;
}

std::string RewriteConditionKey(std::string_view key, bool model_is_group_key) {
  if (key == "id") return "_id";
  // Without the flag "modelId" falls through to the next rule and becomes "model._id".
  if (model_is_group_key && key == "modelId") return "model";
  if (EndsWithId(key) && key != "requestId" && key != "value.bpmnProcessId") return IdPath(key);
  return std::string(key);
}

}  // namespace platform::query
