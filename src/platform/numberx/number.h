#pragma once
// Number helpers for values written by users: the first number in a text, and a JSON value as a
// double.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace platform::numberx {

// The leftmost run in `data` of an optional "-", one or more ASCII digits and optionally "." with
// one or more ASCII digits, the longest one at that position; empty when there is none.
// "前12天" gives "12", "后-3周" gives "-3", "前1.5时" gives "1.5", "前天" gives "".
std::string GetNumberExp(std::string_view data);

// A number as a double: null fails with "该字段值为空", any value that is not a number (text,
// boolean, list, object) with "该字段不是数字". Integers are rounded to the nearest double.
Result<double> GetFloatNumber(const json::Value& data);

}  // namespace platform::numberx
