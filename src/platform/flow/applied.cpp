#include "platform/flow/applied.h"

namespace platform::flow {
namespace {

class RedisAppliedRecord final : public AppliedRecord {
 public:
  RedisAppliedRecord(std::shared_ptr<redis::Client> redis, std::string prefix,
                     std::chrono::seconds ttl)
      : redis_(std::move(redis)), prefix_(std::move(prefix)), ttl_(ttl) {}

  Result<std::optional<json::Value>> Lookup(const Context& ctx, int64_t key) override {
    Result<std::string> text = redis_->Get(ctx, Key(key));
    if (!text.ok()) {
      if (redis::IsNil(text.error())) return std::optional<json::Value>();
      return text.error();
    }
    Result<json::Value> result = json::Decode(*text);
    if (!result.ok()) return result.error();
    return std::optional<json::Value>(std::move(result).value());
  }

  Status Store(const Context& ctx, int64_t key, const json::Value& result) override {
    Result<std::string> text = json::Encode(result);
    if (!text.ok()) return text.error();
    return redis_->Set(ctx, Key(key), *text, ttl_);
  }

 private:
  std::string Key(int64_t key) const { return prefix_ + std::to_string(key); }

  const std::shared_ptr<redis::Client> redis_;
  const std::string prefix_;
  const std::chrono::seconds ttl_;
};

}  // namespace

std::shared_ptr<AppliedRecord> NewRedisAppliedRecord(std::shared_ptr<redis::Client> redis,
                                                     std::string prefix, std::chrono::seconds ttl) {
  return std::make_shared<RedisAppliedRecord>(std::move(redis), std::move(prefix), ttl);
}

}  // namespace platform::flow
