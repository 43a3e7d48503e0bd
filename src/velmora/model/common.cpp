/*
 * Runs reads and writes on one MongoDB collection by forwarding to the platform helpers or to the
 * collection handle, and records the call site on failure. Operations that return data call
 * WithStack themselves, while those that return only a Status pass their result through Wrap,
 * which drops any value. Successful data is handed on unchanged. Create is the one write that
 * prepares its document first, using NewObjectID for a missing key.
 */
#include "velmora/model/common.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include "platform/mongo/db.h"
#include "platform/query/find.h"

namespace velmora::model {

// Two errors are built per call: the frame holding the location, with the original as its cause,
// and an outer one repeating the original text, with the frame as its cause. For "boom" the outer
// message stays "boom" and the frame reads "boom", the function, then file and line. Wrapping
// again starts from the plain message, so locations do not pile up in one text.
Error WithStack(const Error& cause, std::source_location where) {
  Error frame(fmt::format("{}\n{}\n\t{}:{}", cause.message(), where.function_name(),
                          where.file_name(), where.line()),
              cause);
  return Error(cause.message(), std::move(frame));
}

std::string StackTrace(const Error& error) {
  const Error* frame = error.cause();
  // The newline after the message tells a recorded frame from an ordinary cause whose text merely
  // begins the same way. Only the outermost frame is looked at, so after several wraps the latest
  // call site is the one returned.
  if (frame && frame->message().starts_with(error.message() + "\n")) return frame->message();
  return error.message();
}

namespace {

// The call site recorded is the operation's, not this helper's.
template <typename T>
Status Wrap(const Result<T>& r, std::source_location where = std::source_location::current()) {
  // The location must be passed on explicitly; WithStack's own default argument would be evaluated
  // here and name this helper for every operation.
  return r.ok() ? Status::Ok() : Status(WithStack(r.error(), where));
}

json::Value ByID(const std::string& id) { return json::Value{{"_id", id}}; }

}  // namespace

Result<std::vector<json::Value>> FindPipeline(const Context& ctx, const mongo::Collection& coll,
                                              const json::Value& stages) {
  Result<std::vector<json::Value>> found = mongo::FindPipeline(ctx, coll, stages);
  // The default location argument is evaluated at this call, so the frame names this function. The
  // same holds for the other direct WithStack calls below.
  if (!found.ok()) return WithStack(found.error());
  return found;
}

Result<std::optional<int64_t>> FindCount(const Context& ctx, const mongo::Collection& coll,
                                         const json::Value& stages) {
  auto r = mongo::FindCount(ctx, coll, stages);
  if (!r.ok()) return WithStack(r.error());
  return r.value();
}

Result<platform::query::Found> Query(const Context& ctx, const mongo::Collection& coll,
                                     json::Value& query) {
  auto r = platform::query::FindFilterOld(ctx, coll, query);
  if (!r.ok()) return WithStack(r.error());
  return r;
}

Result<platform::query::Found> QueryLimit(const Context& ctx, const mongo::Collection& coll,
                                          json::Value& query) {
  auto r = platform::query::FindFilterLimitOld(ctx, coll, query);
  if (!r.ok()) return WithStack(r.error());
  return r;
}

Result<json::Value> Get(const Context& ctx, const mongo::Collection& coll, const std::string& id) {
  Result<json::Value> found = mongo::FindByID(ctx, coll, id);
  if (!found.ok()) return WithStack(found.error());
  return found;
}

std::string NewObjectID() {
  bson_oid_t oid;
  // A null context makes libbson use its default one, so no context has to be created or shared
  // here.
  bson_oid_init(&oid, nullptr);
  // Room for 24 hex digits and the terminating NUL, which the returned string leaves out.
  char text[25];
  bson_oid_to_string(&oid, text);
  return std::string(text, 24);
}

Status Create(const Context& ctx, const mongo::Collection& coll, json::Value& document) {
  // A null document is accepted and becomes a record holding only its new key. Any other
  // non-object is refused before the database is called.
  if (document.is_null()) document = json::Value::object();
  if (!document.is_object()) return WithStack(Error("document格式不正确"));
  // Only presence is tested, so an existing "_id" is kept whatever its value. The key is written
  // into the caller's document, where it can be read afterwards.
  if (!document.contains("_id")) document["_id"] = NewObjectID();
  return Wrap(mongo::SaveOne(ctx, coll, document));
}

Status Update(const Context& ctx, const mongo::Collection& coll, const std::string& id,
              const json::Value& document) {
  return Wrap(mongo::UpdateByID(ctx, coll, id, document));
}

Status UpdateAll(const Context& ctx, const mongo::Collection& coll, const json::Value& document) {
  return Wrap(mongo::UpdateAll(ctx, coll, document));
}

Status Replace(const Context& ctx, const mongo::Collection& coll, const std::string& id,
               const json::Value& document) {
  // The filter is built here and the handle called directly. Fields absent from the document
  // disappear from the record, whereas Update sets the given fields and keeps the others.
  return Wrap(coll.ReplaceOne(ctx, ByID(id), document));
}

Status Delete(const Context& ctx, const mongo::Collection& coll, const std::string& id) {
  return Wrap(mongo::DeleteByID(ctx, coll, id));
}

Status DeleteMany(const Context& ctx, const mongo::Collection& coll, const json::Value& condition) {
  return Wrap(mongo::DeleteMany(ctx, coll, condition));
}

Status UpdateMany(const Context& ctx, const mongo::Collection& coll, const json::Value& condition,
                  const json::Value& update) {
  return Wrap(coll.UpdateMany(ctx, condition, update));
}

Status UpdateManyWithOption(const Context& ctx, const mongo::Collection& coll,
                            const json::Value& condition, const json::Value& update,
                            const UpdateOptions& options) {
  // upsert is the only option handed on; with its default of false, a condition that matches
  // nothing inserts nothing.
  return Wrap(coll.UpdateMany(ctx, condition, update, options.upsert));
}

}  // namespace velmora::model
