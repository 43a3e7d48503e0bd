/*
 * Binds the collection operations of common.h to the shared client record, a database name and a
 * collection name. The plain forms pass kReportCollection to their Any counterparts, which build a
 * handle with CollectionOf and call the common.h overload of the same operation. The leading
 * argument tells the overloads apart: Velmora first means the functions here, Context first the
 * collection-level ones. CheckID and CheckName share CheckTaken, which only queries; no write here
 * runs them, so a caller that needs unique values must check before saving.
 */
#include "velmora/model/velmora_ops.h"

#include <fmt/format.h>

namespace velmora::model {
namespace {

// A value as "%s" prints it inside a message: text as it is, anything else in its JSON form.
std::string Text(const json::Value& v) {
  // Dumping a string would put JSON quotes around it in the message; a number such as 7 comes out
  // as 7 either way.
  return v.is_string() ? v.get<std::string>() : json::Dump(v);
}

// Describes one uniqueness check: the key to look up and the message for each case. Both messages
// are fmt templates with a single {} for the contested value, and since they are chosen at run
// time, a malformed one would throw when formatted rather than fail to compile.
struct Taken {
  const char* key;
  const char* new_record;    // the record being created would take another's value
  const char* other_record;  // the record being updated would take another's value
};

// Fails when `document`'s `key` is already the value of a record of "report" other than `id`.
Status CheckTaken(const Velmora& m, const Context& ctx, const std::string& database,
                  const json::Value& document, const std::string& id, const Taken& t) {
  // Nothing to compare counts as success: a document that is not an object, or one without the
  // key, passes without a query. A partial update that leaves the name alone therefore costs no
  // database call.
  if (!document.is_object()) return Status::Ok();
  auto value = document.find(t.key);
  if (value == document.end()) return Status::Ok();
  json::Value filter = json::Value::object();
  filter[t.key] = *value;
  json::Value query = json::Value::object();
  // The lookup has the shape {"filter": {"name": "A"}}. It is a local object because Query may
  // change what it is given.
  query["filter"] = std::move(filter);
  auto r = Query(ctx, CollectionOf(m, database, kReportCollection), query);
  // The error already carries the call site recorded by the collection-level Query, so it is
  // passed on without another frame.
  if (!r.ok()) return r.error();
  const std::vector<json::Value>& found = r->records;
  if (found.empty()) return Status::Ok();
  // A new record has no identity to compare, so any match at all is a conflict.
  if (id.empty()) return Error(fmt::format(fmt::runtime(t.new_record), Text(*value)));
  const json::Value& first = found.front();
  // For a non-object record the iterator is set to end(), so the single test below covers a wrong
  // record shape and a missing "id" alike. The type test must come before the get, which expects
  // text.
  auto owner = first.is_object() ? first.find("id") : first.end();
  if (owner == first.end() || !owner->is_string()) {
    return Error("查询到相关更新工作表记录.id格式类型不正确");
  }
  // Finding the record itself is no conflict. With id "7" and name "A", a first match with id "7"
  // passes, while one with id "8" gives the other_record message.
  if (owner->get<std::string>() != id) {
    return Error(fmt::format(fmt::runtime(t.other_record), Text(*value)));
  }
  return Status::Ok();
}

}  // namespace

mongo::Collection CollectionOf(const Velmora& m, const std::string& database,
                               const std::string& collection) {
  // A handle is made for each call from the shared client pointer and the two names; none is kept
  // between calls.
  return mongo::Collection(m.DB, database, collection);
}

Result<QueryResult> QueryAny(const Velmora& m, const Context& ctx, const std::string& database,
                             const std::string& collection, json::Value& query) {
  // The Context in first place selects the overload from common.h. The query is passed by
  // reference all the way down, so the caller's object is the one that gets changed.
  return Query(ctx, CollectionOf(m, database, collection), query);
}

Result<QueryResult> Query(const Velmora& m, const Context& ctx, const std::string& database,
                          json::Value& query) {
  return QueryAny(m, ctx, database, kReportCollection, query);
}

Result<QueryResult> QueryLimitAny(const Velmora& m, const Context& ctx, const std::string& database,
                                  const std::string& collection, json::Value& query) {
  // Same route as QueryAny, but ending in the limit variant of the query conversion.
  return QueryLimit(ctx, CollectionOf(m, database, collection), query);
}

Result<QueryResult> QueryLimit(const Velmora& m, const Context& ctx, const std::string& database,
                               json::Value& query) {
  return QueryLimitAny(m, ctx, database, kReportCollection, query);
}

Result<json::Value> GetAny(const Velmora& m, const Context& ctx, const std::string& database,
                           const std::string& collection, const std::string& id) {
  return Get(ctx, CollectionOf(m, database, collection), id);
}

Result<json::Value> Get(const Velmora& m, const Context& ctx, const std::string& database,
                        const std::string& id) {
  return GetAny(m, ctx, database, kReportCollection, id);
}

Status CreateAny(const Velmora& m, const Context& ctx, const std::string& database,
                 const std::string& collection, json::Value& document) {
  // The caller's document is modified: after the call it holds the generated "_id" if it had none,
  // and a null document has become an object.
  return Create(ctx, CollectionOf(m, database, collection), document);
}

Status Create(const Velmora& m, const Context& ctx, const std::string& database,
              json::Value& document) {
  return CreateAny(m, ctx, database, kReportCollection, document);
}

Status UpdateAny(const Velmora& m, const Context& ctx, const std::string& database,
                 const std::string& collection, const std::string& id,
                 const json::Value& document) {
  return Update(ctx, CollectionOf(m, database, collection), id, document);
}

Status Update(const Velmora& m, const Context& ctx, const std::string& database,
              const std::string& id, const json::Value& document) {
  return UpdateAny(m, ctx, database, kReportCollection, id, document);
}

Status UpdateAllAny(const Velmora& m, const Context& ctx, const std::string& database,
                    const std::string& collection, const json::Value& document) {
  // There is no condition to narrow this; the fields are set on every record of the collection.
  return UpdateAll(ctx, CollectionOf(m, database, collection), document);
}

Result<PipelineResult> FindPipelineAny(const Velmora& m, const Context& ctx,
                                       const std::string& database, const std::string& collection,
                                       const json::Value& stages) {
  auto r = FindPipeline(ctx, CollectionOf(m, database, collection), stages);
  if (!r.ok()) return r.error();
  PipelineResult out;
  // The size has to be taken before the move on the next line empties the source vector. It counts
  // the records returned by the stages, so a limiting stage limits the count too.
  out.count = static_cast<int64_t>(r->size());
  out.records = std::move(r).value();
  return out;
}

Result<PipelineResult> FindPipeline(const Velmora& m, const Context& ctx,
                                    const std::string& database, const json::Value& stages) {
  return FindPipelineAny(m, ctx, database, kReportCollection, stages);
}

Result<HandlerResult> FindPipelineHandler(const Velmora& m, const Context& ctx,
                                          const std::string& database,
                                          const std::string& collection,
                                          const json::Value& stages) {
  // FromStored is the decoder for each stored document. The first one that fails to decode ends
  // the call with its error, and the records read before it are not returned.
  auto r = FindPipelineStruct<EventHandlerMongo>(ctx, CollectionOf(m, database, collection), stages,
                                                 EventHandlerMongo::FromStored);
  if (!r.ok()) return r.error();
  HandlerResult out;
  // count is not filled in, so callers must take the number of handlers from records.size().
  out.records = std::move(r).value();
  return out;
}

Status ReplaceAny(const Velmora& m, const Context& ctx, const std::string& database,
                  const std::string& collection, const std::string& id,
                  const json::Value& document) {
  // The document becomes the whole record, so callers must pass every field they want kept;
  // UpdateAny is the one for partial changes.
  return Replace(ctx, CollectionOf(m, database, collection), id, document);
}

Status Replace(const Velmora& m, const Context& ctx, const std::string& database,
               const std::string& id, const json::Value& document) {
  return ReplaceAny(m, ctx, database, kReportCollection, id, document);
}

Status DeleteAny(const Velmora& m, const Context& ctx, const std::string& database,
                 const std::string& collection, const std::string& id) {
  return Delete(ctx, CollectionOf(m, database, collection), id);
}

Status Delete(const Velmora& m, const Context& ctx, const std::string& database,
              const std::string& id) {
  return DeleteAny(m, ctx, database, kReportCollection, id);
}

Status DeleteMany(const Velmora& m, const Context& ctx, const std::string& database,
                  const json::Value& condition) {
  // Unlike the other deletes this has no Any form, so the collection is fixed.
  return DeleteMany(ctx, CollectionOf(m, database, kReportCollection), condition);
}

Result<int64_t> SaveManyWithoutConvert(const Velmora& m, const Context& ctx,
                                       const std::string& database, const std::string& collection,
                                       const std::vector<json::Value>& documents) {
  // Goes straight to the handle instead of through common.h. No "_id" is generated by NewObjectID,
  // and an error has no call site attached here.
  return CollectionOf(m, database, collection).InsertMany(ctx, documents);
}

Status UpdateMany(const Velmora& m, const Context& ctx, const std::string& database,
                  const std::string& collection, const json::Value& condition,
                  const json::Value& update) {
  // The update is sent as given, so it must already contain operators such as $set, unlike the
  // document taken by UpdateAny.
  return UpdateMany(ctx, CollectionOf(m, database, collection), condition, update);
}

Status UpdateManyWithOption(const Velmora& m, const Context& ctx, const std::string& database,
                            const std::string& collection, const json::Value& condition,
                            const json::Value& update, const UpdateOptions& options) {
  return UpdateManyWithOption(ctx, CollectionOf(m, database, collection), condition, update,
                              options);
}

Result<std::optional<int64_t>> FindCount(const Velmora&, const Context& ctx,
                                         const mongo::Collection& coll, const json::Value& stages) {
  // The record is unused because the handle already names its client, database and collection. An
  // empty optional means the stages gave no count, which callers must tell apart from an error.
  return FindCount(ctx, coll, stages);
}

Status CheckID(const Velmora& m, const Context& ctx, const std::string& database,
               const json::Value& document, const std::string& id) {
  // Both cases share one wording, so for "12" either reads 编号12已被占用. An update whose document
  // repeats its own id finds itself and passes.
  return CheckTaken(m, ctx, database, document, id, {"id", "编号{}已被占用", "编号{}已被占用"});
}

Status CheckName(const Velmora& m, const Context& ctx, const std::string& database,
                 const json::Value& document, const std::string& id) {
  // The wording differs by case: an empty id selects the first template, and a name held by
  // another record during an update selects the second.
  return CheckTaken(m, ctx, database, document, id,
                    {"name", "名称{}已被占用", "更新工作表记录名称{}已被占用"});
}

}  // namespace velmora::model
