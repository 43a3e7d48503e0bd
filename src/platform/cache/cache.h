#pragma once
// Read-through cache of platform records: a Redis hash per project and collection in front of the
// project's MongoDB database.
//   "<project>/<collection>"       field: record id → the record's JSON text
//   "<project>/<collection>/lock"  field: record id → 0, set once when the record is first stored
// Entries never expire and are never refreshed here; a record MongoDB does not have is stored
// as {}. No locks in the process: concurrent misses of one record both read MongoDB and store
// the same text.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/mongo/client.h"
#include "platform/redis/client.h"

namespace platform::cache {

// "<project>/<collection>" and "<project>/<collection>/lock".
std::string DataKey(const std::string& project, const std::string& collection);
std::string LockKey(const std::string& project, const std::string& collection);

// The record's JSON text: from Redis, or else read from MongoDB (database `project`, collection
// `collection`, "_id" = id, keys "_id" rewritten to "id"), stored with Update and returned.
// A Redis error other than "redis: nil" is returned as it is, and MongoDB is not asked; a MongoDB
// error other than "no documents" likewise, and nothing is stored. Storing failures read
// "更新缓存数据错误, <Update's error>".
Result<std::string> GetByDB(const Context& ctx, redis::Client& redis,
                            const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                            const std::string& collection, const std::string& id);

// GetByDB, then the decoded text; a text that is not JSON is the decoder's error.
Result<json::Value> Get(const Context& ctx, redis::Client& redis,
                        const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                        const std::string& collection, const std::string& id);

// GetByDB, telling also where the text came from: `hit` is true when Redis held it, false when it
// was read from MongoDB, and stays unset when Redis did not answer.
Result<std::string> Lookup(const Context& ctx, redis::Client& redis,
                           const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                           const std::string& collection, const std::string& id,
                           std::optional<bool>& hit);

// Lookup that leaves the cache as it was: a text read from MongoDB is returned, not stored (for
// reading what a job would read without changing anything).
Result<std::string> Peek(const Context& ctx, redis::Client& redis,
                         const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                         const std::string& collection, const std::string& id,
                         std::optional<bool>& hit);

// Stores the value's JSON text under `id` and sets the lock field to 0 unless it exists, in one
// transaction. Errors: "序列化数据错误, …", "提交更新缓存数据事务错误, …".
Status Update(const Context& ctx, redis::Client& redis, const std::string& project,
              const std::string& collection, const std::string& id, const json::Value& value);

}  // namespace platform::cache
