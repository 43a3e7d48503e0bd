#include "platform/cache/cache.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/cache/table.h"
#include "platform/metrics/metrics.h"
#include "platform/mongo/db.h"

namespace platform::cache {
namespace {

// Update with the text already encoded.
Status Store(const Context& ctx, redis::Client& redis, const std::string& project,
             const std::string& collection, const std::string& id, const std::string& text) {
  auto tx = redis.TxPipeline();
  // Queueing only records the command here; errors of either command surface at execution.
  tx->HSetNX(LockKey(project, collection), id, "0");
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

// GetByDB, telling whether Redis had the record (unset when Redis did not answer).
Result<std::string> Lookup(const Context& ctx, redis::Client& redis,
                           const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                           const std::string& collection, const std::string& id,
                           std::optional<bool>& hit) {
  auto cached = redis.HGet(ctx, DataKey(project, collection), id);
  if (cached.ok()) {
    hit = true;
    return std::move(cached.value());
  }
  if (!redis::IsNil(cached.error())) return cached.error();
  hit = false;

  Result<json::Value> found =
      mongo::FindByID(ctx, mongo::Collection(mongo, project, collection), id);
  if (!found.ok() && !mongo::IsNoDocuments(found.error())) return found.error();

  auto text = json::Encode(found.ok() ? *found : json::Value::object());
  if (!text.ok()) return text.error();
  Status stored = Store(ctx, redis, project, collection, id, *text);
  if (!stored.ok()) return Wrapf(stored.error(), "更新缓存数据错误, {}", stored.message());
  return std::move(text.value());
}

}  // namespace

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
  if (!text.ok()) return Wrapf(text.error(), "序列化数据错误, {}", text.error().message());
  return Store(ctx, redis, project, collection, id, *text);
}

namespace table {
namespace {

// The values of the texts decoded last, by text: a few dozen, of bounded size, the least recently
// used given up first. Texts are compared whole; the hash only skips the ones that differ.
class DecodedTexts {
 public:
  static constexpr std::size_t kEntries = 32;
  static constexpr std::size_t kMaxText = 256 << 10;
  static constexpr std::size_t kMaxTotal = 1 << 20;

  Result<Definition> Decode(const std::string& text) {
    if (text.size() > kMaxText) return Decoded(text);
    const std::size_t hash = std::hash<std::string>{}(text);
    {
      std::lock_guard lock(mu_);
      for (Entry& e : entries_) {
        if (e.hash == hash && e.text == text) {
          e.used = ++clock_;
          return e.value;
        }
      }
    }
    Result<Definition> value = Decoded(text);
    if (!value.ok()) return value;
    std::lock_guard lock(mu_);
    while (!entries_.empty() && (entries_.size() >= kEntries || total_ + text.size() > kMaxTotal)) {
      auto oldest =
          std::min_element(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.used < b.used; });
      total_ -= oldest->text.size();
      entries_.erase(oldest);
    }
    total_ += text.size();
    entries_.push_back({hash, text, *value, ++clock_});
    return value;
  }

 private:
  static Result<Definition> Decoded(const std::string& text) {
    Result<json::Value> value = json::Decode(text);
    if (!value.ok()) return value.error();
    return std::make_shared<const json::Value>(std::move(value).value());
  }

  struct Entry {
    std::size_t hash;
    std::string text;
    Definition value;
    uint64_t used;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t total_ = 0;
  uint64_t clock_ = 0;
};

DecodedTexts& Decoded() {
  static auto* texts = new DecodedTexts;
  return *texts;
}

}  // namespace

Result<Definition> Get(const Context& ctx, redis::Client& redis,
                       const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                       const std::string& id) {
  std::optional<bool> hit;
  auto text = Lookup(ctx, redis, mongo, project, kCollection, id, hit);
  if (hit) (*hit ? metrics::Global().table_cache_hits : metrics::Global().table_cache_misses).Inc();
  if (!text.ok()) return text.error();
  return Decoded().Decode(*text);
}

Result<std::map<std::string, Result<Definition>>> GetCached(const Context& ctx,
                                                            redis::Client& redis,
                                                            const std::string& project,
                                                            const std::vector<std::string>& ids) {
  auto texts = redis.HMGet(ctx, DataKey(project, kCollection), ids);
  if (!texts.ok()) return texts.error();
  std::map<std::string, Result<Definition>> found;
  for (std::size_t i = 0; i < ids.size() && i < texts->size(); ++i) {
    if (!(*texts)[i]) continue;
    metrics::Global().table_cache_hits.Inc();
    found.emplace(ids[i], Decoded().Decode(*(*texts)[i]));
  }
  return found;
}

}  // namespace table
}  // namespace platform::cache
