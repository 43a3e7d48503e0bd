#pragma once
// The platform's query record: conditions, sorting, paging, projection, grouping, joins and a
// request for a total count. It travels as JSON to the platform API and is turned into an
// aggregation pipeline where a service reads MongoDB itself.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace platform::query {

struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  json::Value Filter = json::Value::object();  // conditions and the join entries
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  json::Value Project = json::Value::object();
  json::Value GroupFields = json::Value::object();
  json::Value GroupBy = json::Value::object();
  std::optional<bool> HasForeignKey;
  json::Value QueryLookupList = json::Value::array();
  std::optional<bool> SortFirst;
  std::optional<json::Value> Pipeline;  // a stage list; not read by the conversions

  // The JSON form: "limit", "skip", "sort", "filter", "withCount", "withoutBody", "project",
  // "groupFields", "groupBy", "hasForeignKey", "queryLookupList", "sortFirst", "pipeline"; a key is
  // left out when its field is absent or empty.
  json::Value ToJSON() const;
  // Reads the JSON form (keys without regard to case; unknown keys ignored).
  static Result<QueryOption> FromJSON(const json::Value& value);
};

}  // namespace platform::query
