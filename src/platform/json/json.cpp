/*
 * Converts between JSON text and nlohmann values, and reads typed fields out of decoded objects.
 * Decoding feeds the library's parser events to a Builder, which places each value in the tree as
 * it arrives; encoding walks a tree recursively with a Writer that appends to one string. The
 * compact, indented and lenient encoders share that Writer and differ only in its settings.
 * FieldReader finds members through FindField and carries one status along a chain of calls, so
 * its caller checks once at the end.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace platform::json {
namespace {

// Builds a Value from parser events, refusing nesting deeper than kMaxDepth.
class Builder : public nlohmann::json_sax<Value> {
 public:
  explicit Builder(Value& root) : root_(root) {}

  // In these handlers true lets the parser go on and false stops it, which makes Decode fail.
  bool null() override { return Put(Value(nullptr)); }
  bool boolean(bool v) override { return Put(Value(v)); }
  bool number_integer(number_integer_t v) override { return Put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // Keep non-negative integers that fit int64 as signed, like literals written by hand.
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) return Put(Value(static_cast<int64_t>(v)));
    // Only numbers above INT64_MAX stay unsigned, so a decoded value's signedness depends on its
    // size.
    return Put(Value(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return Put(Value(v)); }
  bool string(string_t& v) override { return Put(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value::object()); }
  bool key(string_t& k) override {
    // Held until the member's value arrives and Slot uses it. One key is enough at any depth,
    // because a nested object takes its own slot before its first key overwrites this one.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Value::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
      // Skips the two characters of "] " as well, so the message starts at its first word.
      what = what.substr(p + 2);
    }
    error_ = what;
    (void)position;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Finds the place for the next value: the root, a new element of the innermost open array, or
  // the member `key_` of the innermost open object. A repeated key yields the member that is
  // already there, so the last value wins: {"a":1,"a":2} decodes to a = 2.
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return &top.back();
    }
    return &top[key_];
  }
  bool Put(Value v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Value v) {
    // The size is the number of containers already open. With 10000 open, the next one is refused
    // before it is attached to the tree.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = "exceeded max depth";
      return false;
    }
    Value* slot = Slot();
    *slot = std::move(v);
    stack_.push_back(slot);
    return true;
  }

  Value& root_;
  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container grows: an array can move its elements on push_back, but by then its child containers
  // have been closed and popped.
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and nothing past the end is read.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // A smaller second byte would be an overlong form of a code point below U+10000.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // A second byte from 0x90 up would lie beyond U+10FFFF, the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool NumberOk(double d) { return std::isfinite(d); }

void AppendNumberText(std::string& out, double d) {
  char buf[64];
  double abs = std::fabs(d);
  // Zero is below 1e-6 too, so it is excluded by name and written as "0". Sending the extremes to
  // the exponent form also bounds the length: 1e300 in fixed form would need 301 characters, more
  // than `buf` holds.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits. Only negative exponents can have a leading zero
  // here, since positive ones start at 21. In "1e-100" the fourth character from the end is '-',
  // not 'e', so three-digit exponents are left alone.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 → e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

struct Writer {
  std::string out;
  std::string_view prefix;
  std::string_view indent;
  bool pretty = false;
  bool lenient = false;  // unsupported numbers as null instead of an error
  std::string error;

  void Newline(int depth) {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  }

  // Appends `v` to `out`. On false, `error` is set and `out` holds a partial text, which Encode
  // and EncodeIndent drop. The recursion goes as deep as the value is nested.
  bool Write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        out += "null";
        return true;
      case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return true;
      case Value::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        return true;
      case Value::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        return true;
      case Value::value_t::number_float: {
        double d = v.get<double>();
        if (!NumberOk(d)) {
          if (lenient) {
            out += "null";
            return true;
          }
          error = "json: unsupported value: " + FormatNumber(d);
          return false;
        }
        AppendNumberText(out, d);
        return true;
      }
      case Value::value_t::string:
        AppendQuoted(out, v.get_ref<const std::string&>());
        return true;
      case Value::value_t::binary:
        error = "json: unsupported type: binary";
        return false;
      case Value::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return true;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out.push_back(',');
          first = false;
          // Each element brings its own line break, and the closing bracket gets one at the outer
          // depth. With an empty prefix and an indent of two spaces, [1] becomes three lines: "[",
          // "  1" and "]".
          if (pretty) Newline(depth + 1);
          if (!Write(e, depth + 1)) return false;
        }
        if (pretty) Newline(depth);
        out.push_back(']');
        return true;
      }
      case Value::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return true;
        }
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out.push_back(',');
          first = false;
          if (pretty) Newline(depth + 1);
          AppendQuoted(out, it.key());
          out += pretty ? ": " : ":";
          if (!Write(it.value(), depth + 1)) return false;
        }
        if (pretty) Newline(depth);
        out.push_back('}');
        return true;
      }
    }
    return true;
  }
};

}  // namespace

Result<Value> Decode(std::string_view text) {
  Value root;
  Builder builder(root);
  bool ok = false;
  // The library or an allocation may throw while parsing; turning that into an error here keeps
  // the promise that decoding never throws.
  try {
    // The last argument makes the parser insist on the end of the input, so "{} x" is an error and
    // not an empty object.
    ok = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return InvalidArgumentError(e.what());
  }
  // The fixed text covers a handler that stopped the parse without setting a message, as `binary`
  // does.
  if (!ok) return InvalidArgumentError(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

Result<std::string> Encode(const Value& value) {
  Writer w;
  if (!w.Write(value, 0)) return InvalidArgumentError(w.error);
  return std::move(w.out);
}

Result<std::string> EncodeIndent(const Value& value, std::string_view prefix,
                                 std::string_view indent) {
  Writer w;
  w.pretty = true;
  w.prefix = prefix;
  w.indent = indent;
  // Newline writes the prefix only after a line break, so the first line needs it here.
  w.out.append(prefix);
  if (!w.Write(value, 0)) return InvalidArgumentError(w.error);
  return std::move(w.out);
}

std::string Dump(const Value& value) {
  Writer w;
  w.lenient = true;
  w.Write(value, 0);
  return std::move(w.out);
}

std::string FormatNumber(double value) {
  // Non-finite values are dealt with first, leaving AppendNumberText only finite ones. Writer uses
  // these names in its error text.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendNumberText(out, value);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8Len(s, i);
    // Only one byte is skipped, so valid text right after a bad byte is kept. A three-byte
    // sequence cut off after E2 82 gives two replacement marks, one for each byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask above ignores the lowest bit and so admits both A8 and A9; the last byte tells
      // which of the two it is.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

const char* TypeName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
    case Value::value_t::binary:
      return "array";
    case Value::value_t::object:
      return "object";
  }
  return "null";
}

namespace {
// Folds only A to Z. Bytes of non-ASCII letters must be equal, so "É" and "é" differ.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const Value* FindField(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  // The exact match must come first: with both "Key" and "key" present, the loop below would
  // return "Key" for the name "key", as upper-case letters sort before lower-case ones. The result
  // points into `object` and lasts only as long as that member does.
  auto it = object.find(name);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (EqualFoldAscii(i.key(), name)) return &i.value();
  }
  return nullptr;
}

// Keeps a reference to `object`, which must therefore outlive the reader; `record` serves only the
// error texts. A null object leaves the status ok, and each lookup then finds nothing because
// FindField returns nullptr for anything but an object.
FieldReader::FieldReader(const Value& object, std::string record)
    : object_(object), record_(std::move(record)) {
  if (!object.is_object() && !object.is_null()) {
    status_ = InvalidArgumentError(
        fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(object), record_));
  }
}

const Value* FieldReader::Member(std::string_view name) const { return FindField(object_, name); }

void FieldReader::TypeError(std::string_view name, const Value& v, std::string_view want) {
  // Later errors are dropped, so the status names the first bad member in the order of the calls,
  // not in the order of the document.
  if (status_.ok()) {
    status_ = InvalidArgumentError(fmt::format(
        "json: cannot unmarshal {} into field {}.{} of type {}", TypeName(v), record_, name, want));
  }
}

FieldReader& FieldReader::Text(std::string_view name, std::string& out) {
  const Value* v = Member(name);
  if (!v || v->is_null()) return *this;
  if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    TypeError(name, *v, "string");
  }
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view name, bool& out) {
  const Value* v = Member(name);
  if (!v || v->is_null()) return *this;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    TypeError(name, *v, "bool");
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view name, int64_t& out) {
  const Value* v = Member(name);
  if (!v || v->is_null()) return *this;
  // is_number_integer is true for unsigned numbers as well, so those above INT64_MAX are turned
  // away here instead of wrapping to negative. The float branch stops at 9.2e18, just under 2^63
  // (about 9.223e18), because casting a double outside the range of int64 is undefined. 2.5 fails
  // the trunc test and is a type error.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
  } else if (v->is_number_float() && std::trunc(v->get<double>()) == v->get<double>() &&
             std::fabs(v->get<double>()) < 9.2e18) {
    // A whole number written with an exponent or fraction ("1e3", "2.0").
    out = static_cast<int64_t>(v->get<double>());
  } else {
    TypeError(name, *v, "int64");
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view name, int& out) {
  // Starts from the current value and reads through the 64-bit overload, which also reports a
  // wrong type.
  int64_t wide = out;
  const Value* v = Member(name);
  Int(name, wide);
  // An error from an earlier member also ends up here, so `out` then keeps its value even if this
  // member is good. The 64-bit overload does store in that case.
  if (v && !v->is_null() && status_.ok()) {
    if (wide < INT32_MIN || wide > INT32_MAX) {
      TypeError(name, *v, "int");
    } else {
      out = static_cast<int>(wide);
    }
  }
  return *this;
}

FieldReader& FieldReader::Uint(std::string_view name, uint64_t& out) {
  const Value* v = Member(name);
  if (!v || v->is_null()) return *this;
  // Decoded numbers are signed up to INT64_MAX, so non-negative signed ones must pass too. The
  // float limit of 1.8e19 below lies just under 2^64 (about 1.845e19) and keeps the cast in range.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    out = v->get<uint64_t>();
  } else if (v->is_number_float() && v->get<double>() >= 0 &&
             std::trunc(v->get<double>()) == v->get<double>() && v->get<double>() < 1.8e19) {
    out = static_cast<uint64_t>(v->get<double>());
  } else {
    TypeError(name, *v, "uint64");
  }
  return *this;
}

FieldReader& FieldReader::Double(std::string_view name, double& out) {
  const Value* v = Member(name);
  if (!v || v->is_null()) return *this;
  // Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
  if (v->is_number()) {
    out = v->get<double>();
  } else {
    TypeError(name, *v, "float64");
  }
  return *this;
}

FieldReader& FieldReader::Any(std::string_view name, Value& out) {
  const Value* v = Member(name);
  if (v) out = *v;
  return *this;
}

}  // namespace platform::json
