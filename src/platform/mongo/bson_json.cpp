/*
 * Converts json::Value trees to BSON and back by walking them recursively. On the way in,
 * AppendObject and AppendArray hand their members to AppendValue, which opens a nested document or
 * array and calls them again; the first failure travels up as a Status, and the caller gets it
 * instead of a partly built document. On the way out, FromBson and FromChildren fill a JSON
 * container with the values FromIter reads. The two ways are not inverse: object ids, dates and
 * binary data come back as strings, and would be written as strings again.
 */
#include "platform/mongo/bson_json.h"

#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <limits>

namespace platform::mongo {
namespace {

Status AppendValue(bson_t* out, const std::string& key, const json::Value& v);

Status AppendObject(bson_t* out, const json::Value& object) {
  for (const auto& [k, v] : object.items()) {
    // BSON ends a key at its first NUL, so such a key would be cut short. String values carry
    // their length and may hold NULs.
    if (k.find('\0') != std::string::npos) return Errorf("mongo: key {:?} holds a NUL byte", k);
    Status s = AppendValue(out, k, v);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status AppendArray(bson_t* out, const json::Value& array) {
  size_t i = 0;
  for (const auto& v : array) {
    // A BSON array is a document keyed by decimal index: the third element gets the key "2".
    Status s = AppendValue(out, std::to_string(i++), v);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// Picks the BSON type from the kind of the JSON value. Integers take the narrowest type that holds
// them: 5 is stored as int32, 3000000000 as int64. The append calls return false when the document
// would outgrow what libbson can hold, and ok carries that to the one check at the end.
Status AppendValue(bson_t* out, const std::string& key, const json::Value& v) {
  const char* k = key.c_str();
  const int kl = static_cast<int>(key.size());
  bool ok = true;
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      ok = bson_append_null(out, k, kl);
      break;
    case json::Value::value_t::boolean:
      ok = bson_append_bool(out, k, kl, v.get<bool>());
      break;
    case json::Value::value_t::number_integer: {
      int64_t n = v.get<int64_t>();
      ok = n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()
               ? bson_append_int32(out, k, kl, static_cast<int32_t>(n))
               : bson_append_int64(out, k, kl, n);
      break;
    }
    case json::Value::value_t::number_unsigned: {
      uint64_t n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        ok = bson_append_int32(out, k, kl, static_cast<int32_t>(n));
      } else if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        ok = bson_append_int64(out, k, kl, static_cast<int64_t>(n));
      } else {
        // BSON has no plain unsigned 64-bit integer, so values above 9223372036854775807 become
        // doubles and may lose their low digits: 18446744073709551615 is stored as
        // 18446744073709551616.
        ok = bson_append_double(out, k, kl, static_cast<double>(n));
      }
      break;
    }
    case json::Value::value_t::number_float:
      ok = bson_append_double(out, k, kl, v.get<double>());
      break;
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!bson_utf8_validate(s.data(), s.size(), true)) {
        return Errorf("mongo: value of {:?} is not UTF-8", key);
      }
      ok = bson_append_utf8(out, k, kl, s.data(), static_cast<int>(s.size()));
      break;
    }
    case json::Value::value_t::binary:
      ok = bson_append_binary(out, k, kl, BSON_SUBTYPE_BINARY, v.get_binary().data(),
                              static_cast<uint32_t>(v.get_binary().size()));
      break;
    case json::Value::value_t::array: {
      bson_t child;
      if (!bson_append_array_begin(out, k, kl, &child)) return Error("mongo: document too large");
      Status s = AppendArray(&child, v);
      // Closed before the status is looked at: the parent cannot be used again while a child is
      // open, on the error path either.
      bson_append_array_end(out, &child);
      if (!s.ok()) return s;
      break;
    }
    case json::Value::value_t::object: {
      bson_t child;
      if (!bson_append_document_begin(out, k, kl, &child)) {
        return Error("mongo: document too large");
      }
      Status s = AppendObject(&child, v);
      bson_append_document_end(out, &child);
      if (!s.ok()) return s;
      break;
    }
  }
  if (!ok) return Error("mongo: document too large");
  return Status::Ok();
}

// Standard Base64 with padding, three bytes to four characters. The loop tests i + 2 < len rather
// than len - 2, which would wrap for lengths 0 and 1. One byte left over gives two characters and
// "==", two give three and "=": the single byte 0x4D becomes "TQ==".
std::string Base64(const uint8_t* data, uint32_t len) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  uint32_t i = 0;
  for (; i + 2 < len; i += 3) {
    uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < len) {
    uint32_t n = data[i] << 16;
    if (i + 1 < len) n |= data[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

json::Value FromIter(bson_iter_t* it);

// Reads the nested value through an iterator of its own, so the parent keeps its place. Content
// that cannot be opened gives an empty container, and of repeated keys in an object the last one
// wins.
json::Value FromChildren(bson_iter_t* parent, bool array) {
  bson_iter_t child;
  json::Value out = array ? json::Value::array() : json::Value::object();
  if (!bson_iter_recurse(parent, &child)) return out;
  while (bson_iter_next(&child)) {
    if (array) {
      out.push_back(FromIter(&child));
    } else {
      out[std::string(bson_iter_key(&child), bson_iter_key_len(&child))] = FromIter(&child);
    }
  }
  return out;
}

json::Value FromIter(bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT:
      return FromChildren(it, false);
    case BSON_TYPE_ARRAY:
      return FromChildren(it, true);
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      return Base64(data, len);
    }
    case BSON_TYPE_OID: {
      // An object id is 12 bytes: 24 hex digits and the closing NUL.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return std::string(hex);
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_DATE_TIME:
      return FormatDate(bson_iter_date_time(it));
    case BSON_TYPE_INT32:
      // Widened so that readers meet one signed integer type, whichever width the server chose.
      return static_cast<int64_t>(bson_iter_int32(it));
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      return json::Value{{"T", t}, {"I", i}};
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(it, &d);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, text);
      return std::string(text);
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      return json::Value{{"Pattern", pattern ? pattern : ""}, {"Options", options ? options : ""}};
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_code(it, &len);
      return std::string(s, len);
    }
    default:
      // BSON null and the types without a case above, such as MinKey and MaxKey, become JSON null.
      return nullptr;
  }
}

}  // namespace

Result<BsonPtr> ToBson(const json::Value& document) {
  BsonPtr out(bson_new());
  // An empty document used as a filter matches every document, so a null filter does too.
  if (document.is_null()) return out;
  if (!document.is_object()) {
    return Errorf("mongo: a document must be an object, not {}", json::TypeName(document));
  }
  Status s = AppendObject(out.get(), document);
  if (!s.ok()) return s.error();
  return out;
}

Result<BsonPtr> ArrayToBson(const json::Value& array) {
  if (!array.is_array()) {
    return Errorf("mongo: a pipeline must be an array, not {}", json::TypeName(array));
  }
  BsonPtr out(bson_new());
  Status s = AppendArray(out.get(), array);
  if (!s.ok()) return s.error();
  return out;
}

json::Value FromBson(const bson_t* document) {
  json::Value out = json::Value::object();
  bson_iter_t it;
  if (!bson_iter_init(&it, document)) return out;
  while (bson_iter_next(&it)) {
    out[std::string(bson_iter_key(&it), bson_iter_key_len(&it))] = FromIter(&it);
  }
  return out;
}

std::string FormatDate(int64_t millis) {
  int64_t secs = millis / 1000;
  int64_t ms = millis % 1000;
  // Division rounds toward zero, so times before 1970 need a step down to keep the fraction
  // positive: -1500 gives -1 s and -500 ms, which becomes -2 s and 500 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  // Zeros at the end of the fraction are cut: 500 ms gives ".500", then ".5"; 50 ms gives ".05".
  // As ms is not zero here, some other digit stops the loop.
  if (ms != 0) {
    char frac[8];
    snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The offset is in seconds east of UTC. The sign is taken off first so that the divisions work
  // on a positive number: -12600 gives "-03:30".
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, (off / 3600) % 100, (off % 3600) / 60);
  }
  return out;
}

}  // namespace platform::mongo
