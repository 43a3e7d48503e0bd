#pragma once
// The one JSON codec of the service.
//
// Generic values are nlohmann::json: objects keep their keys in byte order (std::map), integers
// that fit 64 bits stay exact (int64/uint64), other numbers are doubles. Encoding writes the text
// the workflow engine's peers write: sorted keys, "<", ">" and "&" escaped as \u003c, \u003e and
// \u0026, integers as integers and other doubles in the shortest form that reads back exactly,
// with an exponent only below 1e-6 or from 1e21 up. Decoding is strict JSON with a depth limit,
// and never throws.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::json {

using Value = nlohmann::json;

// Deepest nesting of arrays and objects that Decode accepts.
inline constexpr int kMaxDepth = 10000;

// Parses one JSON document (surrounding white space allowed). Errors name the problem and its
// byte offset; too deep a nesting and invalid UTF-8 are errors, never crashes.
Result<Value> Decode(std::string_view text);

// Compact text. Fails only for NaN or infinite numbers ("json: unsupported value: NaN").
Result<std::string> Encode(const Value& value);
// Indented text: each element on its own line starting with `prefix` and one `indent` per level;
// empty objects and arrays stay "{}" and "[]".
Result<std::string> EncodeIndent(const Value& value, std::string_view prefix,
                                 std::string_view indent);
// Compact text for log lines and diagnostics: like Encode, with unsupported numbers as null.
std::string Dump(const Value& value);

// Number text as the codec writes it (see above); NaN and infinities give "NaN", "+Inf", "-Inf".
std::string FormatNumber(double value);
// Appends `text` as a JSON string literal (quotes included) with the codec's escaping; invalid
// UTF-8 bytes become \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

// "null", "bool", "number", "string", "array" or "object".
const char* TypeName(const Value& value);

// The member of `object` named `name`: an exact match first, else the first key equal to it
// without regard to ASCII letter case. nullptr when absent or when `object` is no object.
const Value* FindField(const Value& object, std::string_view name);

// Reads the members of a JSON object into the fields of a record: member names match field names
// without regard to letter case, unknown members are ignored, null and absent members leave the
// field as it is, and a member of the wrong type records the first error (the field keeps its
// value). Non-object input is an error too, except null which reads nothing.
class FieldReader {
 public:
  FieldReader(const Value& object, std::string record);

  FieldReader& Text(std::string_view name, std::string& out);
  FieldReader& Bool(std::string_view name, bool& out);
  FieldReader& Int(std::string_view name, int64_t& out);
  FieldReader& Int(std::string_view name, int& out);
  FieldReader& Uint(std::string_view name, uint64_t& out);
  FieldReader& Double(std::string_view name, double& out);
  // Any JSON value, null included (then `out` becomes null).
  FieldReader& Any(std::string_view name, Value& out);
  // A nested record or list, read by `read(member)` returning a Result<T> that is moved into
  // `out` on success.
  template <typename T, typename Fn>
  FieldReader& Custom(std::string_view name, T& out, Fn&& read) {
    const Value* v = Member(name);
    if (v && !v->is_null() && status_.ok()) {
      Result<T> r = read(*v);
      if (r.ok()) {
        out = std::move(r).value();
      } else {
        status_ = r.error();
      }
    }
    return *this;
  }

  const Status& status() const { return status_; }

 private:
  const Value* Member(std::string_view name) const;
  void TypeError(std::string_view name, const Value& v, std::string_view want);

  const Value& object_;
  std::string record_;
  Status status_;
};

}  // namespace platform::json
