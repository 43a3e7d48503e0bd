#pragma once
// Clean-up of query conditions before they become "$match" stages: "id" keys address "_id",
// "xxxId" keys address the id of the related record ("xxx._id"), and an "$in" over an empty list
// drops the condition it belongs to.

#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace platform::query {

// What RemoveEmptyOrNilArray gives for a condition whose "$in" list is empty or null.
inline constexpr std::string_view kDropBadValueEmptyArray = "dropBadValueEmptyArray";

// Cleans a condition value and returns the result:
//   document  walked entry by entry and changed in place: an "$in" whose value is null or [] makes
//             the whole document come back as kDropBadValueEmptyArray (any other "$in" value is
//             kept as it is, unwalked); other entries are cleaned recursively and then removed
//             when they come back as the marker, or as [] under a key starting with "$"; "id" is
//             stored as "_id" and a key ending in "Id" as the key without "Id" plus "._id";
//   array     a new array of the cleaned elements, leaving out those that come back as {};
//   others    returned unchanged.
json::Value RemoveEmptyOrNilArray(json::Value& value);

// The field a top-level filter key addresses: "id" → "_id"; with `model_is_group_key`,
// "modelId" → "model"; any other key ending in "Id" except "requestId" and "value.bpmnProcessId"
// → the key without "Id" plus "._id" ("deptId" → "dept._id"); every other key unchanged.
std::string RewriteConditionKey(std::string_view key, bool model_is_group_key);

}  // namespace platform::query
