#pragma once
// Collection-level operations of the data-access layer, over the MongoDB helpers and the query
// conversions. Each takes a context and a collection handle first. Errors are passed up with the
// place they passed through attached (WithStack); their text stays the database's own.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/mongo/client.h"
#include "platform/query/find.h"

namespace velmora::model {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
namespace json = platform::json;
namespace mongo = platform::mongo;

// The error with the call site it passed through recorded: message() is unchanged (that text is
// what callers and failed jobs show); the cause is a frame whose text is the message followed by
// "\n<function>\n\t<file>:<line>", and the frame's cause is the error itself, so root() still
// gives the innermost error.
Error WithStack(const Error& cause, std::source_location where = std::source_location::current());
// The text with the recorded call site, as a "%+v" rendering prints it; for an error not made by
// WithStack, its text.
std::string StackTrace(const Error& error);

// Options of UpdateManyWithOption.
struct UpdateOptions {
  bool upsert = false;  // insert a document when nothing matches
};

// The stage list's records ("_id" keys read as "id").
Result<std::vector<json::Value>> FindPipeline(const Context& ctx, const mongo::Collection& coll,
                                              const json::Value& stages);

// The stage list's records as typed records: `decode(stored document)` gives a record
// (Result<T>) and maps the stored keys itself (no key rewriting).
template <typename T, typename Decode>
Result<std::vector<T>> FindPipelineStruct(const Context& ctx, const mongo::Collection& coll,
                                          const json::Value& stages, Decode&& decode) {
  auto docs = coll.Aggregate(ctx, stages, /*allow_disk_use=*/true);
  if (!docs.ok()) return WithStack(docs.error());
  std::vector<T> records;
  records.reserve(docs->size());
  for (const json::Value& doc : *docs) {
    Result<T> record = decode(doc);
    if (!record.ok()) return WithStack(record.error());
    records.push_back(std::move(record).value());
  }
  return records;
}

// The number of records the stages give; nullopt when none.
Result<std::optional<int64_t>> FindCount(const Context& ctx, const mongo::Collection& coll,
                                         const json::Value& stages);

// FindFilterOld / FindFilterLimitOld of the query document (which they change).
Result<platform::query::Found> Query(const Context& ctx, const mongo::Collection& coll,
                                     json::Value& query);
Result<platform::query::Found> QueryLimit(const Context& ctx, const mongo::Collection& coll,
                                          json::Value& query);

// FindByID. Not found: "mongo: no documents in result" (wrapped, code kNotFound).
Result<json::Value> Get(const Context& ctx, const mongo::Collection& coll, const std::string& id);

// Gives `document` a new "_id" (24 lower-case hex digits) when it has none, then saves it with
// its top-level "id", when present, stored as "_id".
Status Create(const Context& ctx, const mongo::Collection& coll, json::Value& document);

// {"_id": id} ← {"$set": document}.
Status Update(const Context& ctx, const mongo::Collection& coll, const std::string& id,
              const json::Value& document);
// Every record ← {"$set": document}.
Status UpdateAll(const Context& ctx, const mongo::Collection& coll, const json::Value& document);
// Replaces the record {"_id": id} with `document` as it is.
Status Replace(const Context& ctx, const mongo::Collection& coll, const std::string& id,
               const json::Value& document);
Status Delete(const Context& ctx, const mongo::Collection& coll, const std::string& id);
Status DeleteMany(const Context& ctx, const mongo::Collection& coll, const json::Value& condition);
// Updates every record matching `condition` with `update` as it is (operators included).
Status UpdateMany(const Context& ctx, const mongo::Collection& coll, const json::Value& condition,
                  const json::Value& update);
Status UpdateManyWithOption(const Context& ctx, const mongo::Collection& coll,
                            const json::Value& condition, const json::Value& update,
                            const UpdateOptions& options);

// A new object id as 24 lower-case hexadecimal digits.
std::string NewObjectID();

}  // namespace velmora::model
