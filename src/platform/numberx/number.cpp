#include "platform/numberx/number.h"

namespace platform::numberx {
namespace {

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

}  // namespace

std::string GetNumberExp(std::string_view data) {
  for (size_t start = 0; start < data.size(); ++start) {
    size_t i = start;
    if (data[i] == '-') ++i;
    if (!IsDigit(data, i)) continue;
    while (IsDigit(data, i)) ++i;
    if (i < data.size() && data[i] == '.' && IsDigit(data, i + 1)) {
      ++i;
      while (IsDigit(data, i)) ++i;
    }
    return std::string(data.substr(start, i - start));
  }
  return "";
}

Result<double> GetFloatNumber(const json::Value& data) {
  if (data.is_null()) return Error("该字段值为空");
  // A JSON number is a number whatever storage the codec chose for it: integers are kept exact
  // (signed, or unsigned when non-negative) and convert with rounding to nearest.
  if (data.is_number_float()) return data.get<double>();
  if (data.is_number_unsigned()) return static_cast<double>(data.get<uint64_t>());
  if (data.is_number_integer()) return static_cast<double>(data.get<int64_t>());
  return Error("该字段不是数字");
}

}  // namespace platform::numberx
