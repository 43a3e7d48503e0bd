/*
 * Turns a value on the interpreter's stack into JSON, recursing depth first through arrays and
 * objects. Dates become text through FormatDate; functions and other values without a JSON form
 * become null. The path of enclosing objects, shared by all levels, serves to detect cycles and
 * limit depth. Failures are thrown as script errors, which can leave the output half filled.
 */
#include "platform/script/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace platform::script {
namespace {

// Go's RFC 3339 form of a time with nanoseconds: local offset ("Z" at offset 0), the fraction
// without trailing zeros.
std::string FormatDate(double ms) {
  // Rounding down keeps the milliseconds non-negative before 1970: -1 ms gives second -1 and 999
  // ms.
  double secs = std::floor(ms / 1000.0);
  auto millis = static_cast<int>(ms - secs * 1000.0);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (millis != 0) {
    std::string frac = fmt::format("{:03d}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that the division works on a positive value: -12600 s is 210
  // minutes, written -03:30.
  offset = std::labs(offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 60, offset % 60);
}

constexpr std::size_t kMaxResultDepth = 1000;

}  // namespace

void Export(duk_context* c, duk_idx_t idx, json::Value& out, std::vector<const void*>& path) {
  // A negative index would mean another slot after the pushes below.
  idx = duk_require_normalize_index(c, idx);
  duk_require_stack(c, 8);
  switch (duk_get_type(c, idx)) {
    case DUK_TYPE_BOOLEAN:
      out = static_cast<bool>(duk_get_boolean(c, idx));
      return;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(c, idx);
      // Whole numbers become integers (3.0 gives 3); the bound keeps the cast within int64_t.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        out = static_cast<int64_t>(d);
      } else {
        out = d;
      }
      return;
    }
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(c, idx, &len);
      out = std::string(s, len);
      return;
    }
    case DUK_TYPE_OBJECT:
      break;
    default:  // undefined, null, buffers, pointers, light functions
      out = nullptr;
      return;
  }
  if (duk_is_function(c, idx)) {
    out = nullptr;
    return;
  }
  const void* self = duk_get_heapptr(c, idx);
  // Only ancestors are compared, so an object referenced by two siblings is exported twice without
  // an error.
  if (std::find(path.begin(), path.end(), self) != path.end()) {
    (void)duk_type_error(c, "result holds a circular reference");
  }
  if (path.size() >= kMaxResultDepth) (void)duk_range_error(c, "result nested too deeply");
  // Scripts cannot reach the stash, so reassigning the global Date does not change this test.
  duk_push_global_stash(c);
  duk_get_prop_string(c, -1, "Date");
  bool is_date = duk_instanceof(c, idx, -1);
  duk_pop_2(c);
  if (is_date) {
    duk_push_string(c, "getTime");
    duk_call_prop(c, idx, 0);
    // A getTime overridden to return a non-number reads as NaN, which gives null like an invalid
    // date.
    double ms = duk_get_number(c, -1);
    duk_pop(c);
    out = std::isfinite(ms) ? json::Value(FormatDate(ms)) : json::Value(nullptr);
    return;
  }
  path.push_back(self);
  if (duk_is_array(c, idx)) {
    out = json::Value::array();
    duk_size_t n = duk_get_length(c, idx);
    for (duk_size_t i = 0; i < n; ++i) {
      duk_get_prop_index(c, idx, static_cast<duk_uarridx_t>(i));
      out.push_back(nullptr);
      Export(c, -1, out.back(), path);
      duk_pop(c);
    }
  } else {
    out = json::Value::object();
    duk_enum(c, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(c, -1, 1)) {
      duk_size_t len = 0;
      const char* key = duk_to_lstring(c, -2, &len);
      // A property whose value is undefined is kept, as null.
      Export(c, -1, out[std::string(key, len)], path);
      duk_pop_2(c);
    }
    duk_pop(c);
  }
  // Skipped when a nested call throws, so the path still holds entries after an error.
  path.pop_back();
}

}  // namespace platform::script
