#pragma once
// Query helpers over one collection and the id-key conversions. Records are addressed by their
// id as text: the filter is always {"_id": id} with a text id, never an object id. Callers see
// "id" where MongoDB stores "_id". Every helper returns the driver's error unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/mongo/client.h"

namespace platform::mongo {

// The document {"_id": id}, with every "_id" key rewritten to "id". Not found: kNoDocuments
// (code kNotFound).
Result<json::Value> FindByID(const Context& ctx, const Collection& coll, const std::string& id);

// Runs the stages (a JSON array) with disk use allowed: the documents, "_id" keys rewritten to
// "id".
Result<std::vector<json::Value>> FindPipeline(const Context& ctx, const Collection& coll,
                                              const json::Value& stages);

// Runs the stages followed by {"$count": "count"}. nullopt when nothing matched.
Result<std::optional<int64_t>> FindCount(const Context& ctx, const Collection& coll,
                                         const json::Value& stages);

// Inserts the document after ConvertKeyID; returns the inserted id.
Result<json::Value> SaveOne(const Context& ctx, const Collection& coll, json::Value document);

// {"_id": id} ← {"$set": changes}.
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                const json::Value& changes);
Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id);
// Deletes every document matching `filter` as given.
Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll,
                                const json::Value& filter);
// {} ← {"$set": changes}: every document of the collection.
Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll,
                               const json::Value& changes);

// Every "_id" key, at any depth, becomes "id" (the value of "_id" wins over an existing "id").
// Changes `value` in place and returns it.
json::Value& ConvertKeyUnderlineID(json::Value& value);
// The top-level "id" becomes "_id"; deeper levels go through ConvertKeyUnderlineID. In place.
json::Value& ConvertKeyID(json::Value& value);
// An independent copy of every document and array inside `value`.
json::Value DeepCopy(const json::Value& value);

}  // namespace platform::mongo
