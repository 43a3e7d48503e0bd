#pragma once
// Conversion between BSON documents and json::Value, in the forms described in client.h.

#include <bson/bson.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace platform::mongo {

// Owns a bson_t.
struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
// bson_t carries an alignment attribute that templates drop; harmless for a pointer holder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
using BsonPtrList = std::vector<const bson_t*>;
#pragma GCC diagnostic pop

// A JSON object (or null: an empty document) as BSON. Other JSON kinds are an error, as are
// keys that hold a NUL byte or texts that are not UTF-8.
Result<BsonPtr> ToBson(const json::Value& document);
// A JSON array as a BSON array document ({"0": …, "1": …}).
Result<BsonPtr> ArrayToBson(const json::Value& array);

// A BSON document as a JSON object.
json::Value FromBson(const bson_t* document);

// Milliseconds since the epoch as RFC 3339 text in local time, fraction only when not zero:
// "2024-05-01T10:20:30.5+08:00", "2024-05-01T02:20:30Z" under UTC.
std::string FormatDate(int64_t millis);

}  // namespace platform::mongo
