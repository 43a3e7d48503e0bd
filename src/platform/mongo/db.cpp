/*
 * Wraps Collection calls so that callers work with "id" while stored documents use "_id". Reads
 * query the collection first and rewrite the keys of what comes back; SaveOne rewrites before it
 * inserts. Both conversions share one recursive helper that changes the value in place. Filters,
 * stages and `$set` changes go out with their keys as given, so they must already use the stored
 * names.
 */
#include "platform/mongo/db.h"

namespace platform::mongo {

namespace {

// Converts every value inside `value` with ConvertKeyUnderlineID, then, in a document, moves the
// entry `from` to `to` (replacing what `to` held).
json::Value& ConvertNestedThenRename(json::Value& value, const char* from, const char* to) {
  if (value.is_object()) {
    // Collect first: moving the key while iterating would disturb the iteration.
    bool has_from = false;
    // Nested values are converted before the rename at this level, and towards "id" whichever
    // direction was asked for, so only the outermost document can gain an "_id".
    for (auto& [key, v] : value.items()) {
      ConvertKeyUnderlineID(v);
      if (key == from) has_from = true;
    }
    if (has_from) {
      // The value is moved out first because the erase would destroy it. With `from` as "_id",
      // {"_id": "a", "id": "b"} ends as {"id": "a"}.
      json::Value moved = std::move(value[from]);
      value.erase(from);
      value[to] = std::move(moved);
    }
  } else if (value.is_array()) {
    for (auto& element : value) ConvertKeyUnderlineID(element);
  }
  return value;
}

}  // namespace

json::Value& ConvertKeyUnderlineID(json::Value& value) {
  return ConvertNestedThenRename(value, "_id", "id");
}

// {"id": "a", "items": [{"_id": "b"}]} becomes {"_id": "a", "items": [{"id": "b"}]}. A top-level
// "_id" with no "id" beside it stays.
json::Value& ConvertKeyID(json::Value& value) {
  return ConvertNestedThenRename(value, "id", "_id");
}

json::Value DeepCopy(const json::Value& value) { return value; }

Result<json::Value> FindByID(const Context& ctx, const Collection& coll, const std::string& id) {
  auto doc = coll.FindOne(ctx, json::Value{{"_id", id}});
  if (!doc.ok()) return doc.error();
  ConvertKeyUnderlineID(*doc);
  return doc;
}

Result<std::vector<json::Value>> FindPipeline(const Context& ctx, const Collection& coll,
                                              const json::Value& stages) {
  auto docs = coll.Aggregate(ctx, stages, true);
  if (!docs.ok()) return docs.error();
  for (auto& d : *docs) ConvertKeyUnderlineID(d);
  return docs;
}

Result<std::optional<int64_t>> FindCount(const Context& ctx, const Collection& coll,
                                         const json::Value& stages) {
  if (!stages.is_array() && !stages.is_null()) {
    return Errorf("mongo: a pipeline must be an array, not {}", json::TypeName(stages));
  }
  json::Value pipeline = stages.is_null() ? json::Value::array() : stages;
  // This stage yields one document, such as {"count": 3}, or none when no document reaches it,
  // which is why an empty reply ends as nullopt and not as 0.
  pipeline.push_back(json::Value{{"$count", "count"}});
  auto docs = coll.Aggregate(ctx, pipeline, false);
  if (!docs.ok()) return docs.error();
  for (const auto& d : *docs) {
    auto it = d.find("count");
    if (it == d.end() || it->is_null()) continue;
    if (!it->is_number_integer()) {
      return Errorf("mongo: cannot decode {} into an integer count", json::TypeName(*it));
    }
    return std::optional<int64_t>(it->get<int64_t>());
  }
  return std::optional<int64_t>();
}

Result<json::Value> SaveOne(const Context& ctx, const Collection& coll, json::Value document) {
  ConvertKeyID(document);
  return coll.InsertOne(ctx, document);
}

// There is no upsert here, so an id that matches nothing creates no document and gives a result
// with `matched` 0 instead of an error.
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                const json::Value& changes) {
  return coll.UpdateOne(ctx, json::Value{{"_id", id}}, json::Value{{"$set", changes}});
}

Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id) {
  return coll.DeleteOne(ctx, json::Value{{"_id", id}});
}

Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll,
                                const json::Value& filter) {
  return coll.DeleteMany(ctx, filter);
}

Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll,
                               const json::Value& changes) {
  return coll.UpdateMany(ctx, json::Value::object(), json::Value{{"$set", changes}});
}

}  // namespace platform::mongo
