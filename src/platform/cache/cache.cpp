/*
 * Serves record text from a Redis hash and falls back to MongoDB on a miss. Lookup and Peek share
 * one read path and differ only in whether text from MongoDB is written back. GetByDB is Lookup
 * without the hit flag, and Get decodes what GetByDB returns. A miss and Update both write through
 * the same transaction, which touches the data hash and the lock hash together.
 */
#include "platform/cache/cache.h"

#include "platform/mongo/db.h"

namespace platform::cache {
namespace {

// Update with the text already encoded.
Status Store(const Context& ctx, redis::Client& redis, const std::string& project,
             const std::string& collection, const std::string& id, const std::string& text) {
  auto tx = redis.TxPipeline();
  // Queueing only records the command here; errors of either command surface at execution.
  tx->HSetNX(LockKey(project, collection), id, "0");
  // The text is overwritten each time, while HSetNX above keeps an existing lock value, so storing
  // a record again does not put its lock field back to 0.
  tx->HMSet(DataKey(project, collection), {{id, text}});
  auto result = tx->Exec(ctx);
  if (!result.status.ok()) {
    return Wrapf(result.status.error(), "提交更新缓存数据事务错误, {}", result.status.message());
  }
  return Status::Ok();
}

}  // namespace

std::string DataKey(const std::string& project, const std::string& collection) {
  return fmt::format("{}/{}", project, collection);
}

std::string LockKey(const std::string& project, const std::string& collection) {
  return fmt::format("{}/{}/lock", project, collection);
}

namespace {

// Lookup, storing what MongoDB gave only when `store` says so.
Result<std::string> Read(const Context& ctx, redis::Client& redis,
                         const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                         const std::string& collection, const std::string& id,
                         std::optional<bool>& hit, bool store) {
  auto cached = redis.HGet(ctx, DataKey(project, collection), id);
  if (cached.ok()) {
    hit = true;
    return std::move(cached.value());
  }
  // Only a not-found answer counts as a miss. Any other error leaves hit as the caller passed it,
  // so callers must pass an empty optional to tell this case apart.
  if (!IsNotFound(cached.error())) return cached.error();
  // Set before MongoDB is asked, so a miss is still reported when the MongoDB read then fails.
  hit = false;

  Result<json::Value> found =
      mongo::FindByID(ctx, mongo::Collection(mongo, project, collection), id);
  if (!found.ok() && !IsNotFound(found.error())) return found.error();

  // With store set, the {} made for an absent record is cached too: the next Lookup is a hit, and
  // a record added to MongoDB later stays unseen until something rewrites the entry.
  auto text = json::Encode(found.ok() ? *found : json::Value::object());
  if (!text.ok()) return text.error();
  if (!store) return std::move(text.value());
  Status stored = Store(ctx, redis, project, collection, id, *text);
  // A failed store fails the whole read: the text already in hand is dropped and the caller gets
  // the error.
  if (!stored.ok()) return Wrapf(stored.error(), "更新缓存数据错误, {}", stored.message());
  return std::move(text.value());
}

}  // namespace

Result<std::string> Lookup(const Context& ctx, redis::Client& redis,
                           const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                           const std::string& collection, const std::string& id,
                           std::optional<bool>& hit) {
  return Read(ctx, redis, mongo, project, collection, id, hit, true);
}

Result<std::string> Peek(const Context& ctx, redis::Client& redis,
                         const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                         const std::string& collection, const std::string& id,
                         std::optional<bool>& hit) {
  return Read(ctx, redis, mongo, project, collection, id, hit, false);
}

Result<std::string> GetByDB(const Context& ctx, redis::Client& redis,
                            const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                            const std::string& collection, const std::string& id) {
  std::optional<bool> hit;
  return Lookup(ctx, redis, mongo, project, collection, id, hit);
}

Result<json::Value> Get(const Context& ctx, redis::Client& redis,
                        const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                        const std::string& collection, const std::string& id) {
  auto text = GetByDB(ctx, redis, mongo, project, collection, id);
  if (!text.ok()) return text.error();
  return json::Decode(*text);
}

Status Update(const Context& ctx, redis::Client& redis, const std::string& project,
              const std::string& collection, const std::string& id, const json::Value& value) {
  auto text = json::Encode(value);
  // Encoding comes before Redis is touched, so a value that cannot be encoded leaves the old entry
  // in place.
  if (!text.ok()) return Wrapf(text.error(), "序列化数据错误, {}", text.error().message());
  return Store(ctx, redis, project, collection, id, *text);
}

}  // namespace platform::cache
