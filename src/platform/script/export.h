#pragma once
// A script's result turned into a JSON value.

#include <duktape.h>

#include <vector>

#include "platform/json/json.h"

namespace platform::script {

// The typed form of the value at `idx`: texts, numbers (integral values as integers), booleans,
// null (for null, undefined and functions), objects and arrays; a Date (recognised by the
// constructor kept in the global stash under "Date") as its RFC 3339 local time text. Throws (as
// a script error) on a cycle or too deep a nesting; getters of the result run and may throw.
// `path` holds the objects being exported above this one (empty at the top).
void Export(duk_context* c, duk_idx_t idx, json::Value& out, std::vector<const void*>& path);

}  // namespace platform::script
