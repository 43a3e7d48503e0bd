#include "platform/cache/table.h"

#include <algorithm>
#include <mutex>

#include "platform/metrics/metrics.h"

namespace platform::cache::table {
namespace {

// Layer 2: the values of the texts decoded last, by text: a few dozen, of bounded size, the least
// recently used given up first. Texts are compared whole; the hash only skips the ones that
// differ.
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

// Layer 3: the tables that each table's definition sent its job on to read when it was last
// read, by project and table id.
class ExpectedReads {
 public:
  static constexpr std::size_t kMaxTables = 1024;
  static constexpr std::size_t kMaxReads = 16;

  std::vector<std::string> For(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = reads_.find(key);
    return it == reads_.end() ? std::vector<std::string>{} : it->second;
  }
  void Set(const std::string& key, const std::vector<std::string>& ids) {
    std::lock_guard lock(mu_);
    auto it = reads_.find(key);
    if (it != reads_.end() && it->second == ids) return;
    // Full: start again rather than choose one to evict. Each entry is only a hint for what to
    // read ahead; a table whose hint is gone reads its related tables one by one once and puts
    // the hint back, so an empty map costs a few sequential reads, never a wrong result.
    if (it == reads_.end() && reads_.size() >= kMaxTables) reads_.clear();
    reads_[key] = ids;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> reads_;
};

ExpectedReads& Expected() {
  static auto* expected = new ExpectedReads;
  return *expected;
}

// Layer 4: one job's reads.
class JobReads {
 public:
  JobReads(std::shared_ptr<redis::Client> redis, std::shared_ptr<mongo::Client> mongo)
      : redis_(std::move(redis)), mongo_(std::move(mongo)) {}
  JobReads(const JobReads&) = delete;
  JobReads& operator=(const JobReads&) = delete;
  // What this job went on to read is what the next job reading its table is expected to read.
  ~JobReads() {
    if (first_read_) Expected().Set(key_, later_);
  }

  Result<Definition> Read(const Context& ctx, const std::string& project, const std::string& id) {
    if (key_.empty()) return First(ctx, project, id);
    if (project != project_) return Get(ctx, *redis_, mongo_, project, id);
    if (later_.size() < ExpectedReads::kMaxReads &&
        std::find(later_.begin(), later_.end(), id) == later_.end()) {
      later_.push_back(id);
    }
    auto it = ahead_.find(id);
    if (it != ahead_.end()) return it->second;
    return Get(ctx, *redis_, mongo_, project, id);
  }

 private:
  Result<Definition> First(const Context& ctx, const std::string& project, const std::string& id) {
    project_ = project;
    key_ = project;
    key_.push_back('\0');
    key_ += id;
    std::vector<std::string> ids = Expected().For(key_);
    if (!ids.empty()) {
      ids.insert(ids.begin(), id);
      auto cached = GetCached(ctx, *redis_, project, ids);
      if (!cached.ok()) return cached.error();
      ahead_ = std::move(cached).value();
    }
    auto it = ahead_.find(id);
    Result<Definition> definition =
        it != ahead_.end() ? it->second : Get(ctx, *redis_, mongo_, project, id);
    first_read_ = definition.ok();
    return definition;
  }

  const std::shared_ptr<redis::Client> redis_;
  const std::shared_ptr<mongo::Client> mongo_;
  std::string project_;
  std::string key_;  // project and table id of the first read
  bool first_read_ = false;
  std::map<std::string, Result<Definition>> ahead_;
  std::vector<std::string> later_;
};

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

Reader ReadOnlyReader(std::shared_ptr<redis::Client> redis, std::shared_ptr<mongo::Client> mongo,
                      ReadSeen seen) {
  return [redis = std::move(redis), mongo = std::move(mongo), seen = std::move(seen)](
             const Context& ctx, const std::string& project,
             const std::string& table_id) -> Result<Definition> {
    std::optional<bool> hit;
    auto text = Peek(ctx, *redis, mongo, project, kCollection, table_id, hit);
    if (hit && seen) seen(project, table_id, *hit ? "cache" : "mongodb");
    if (!text.ok()) return text.error();
    return Decoded().Decode(*text);
  };
}

Reader JobReader(std::shared_ptr<redis::Client> redis, std::shared_ptr<mongo::Client> mongo) {
  auto reads = std::make_shared<JobReads>(std::move(redis), std::move(mongo));
  return [reads](const Context& ctx, const std::string& project, const std::string& table_id) {
    return reads->Read(ctx, project, table_id);
  };
}

}  // namespace platform::cache::table
