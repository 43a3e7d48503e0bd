/*
 * Serves hash reads from a nested map that a test fills through SetField, so code written against
 * the client interface runs without a server. Both reads take the same path: count the call, lock
 * the mutex, return the injected failure if one is set, then look the field up through one shared
 * helper. The remaining commands return a fixed error, or a null pipeline, and touch neither the
 * counters nor the stored hashes.
 */
#pragma once
// A stand-in for the Redis client that knows only HGet and HMGet on in-memory hashes, and counts
// them, for unit tests of what reads through Redis (the token cache, the table definitions); the
// integration suites read from a real server.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/redis/client.h"

namespace velmora::testing {

class FakeRedis : public platform::redis::Client {
 public:
  using Status = platform::Status;
  template <typename T>
  using Result = platform::Result<T>;
  using Context = platform::Context;

  void SetField(const std::string& key, const std::string& field, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    hashes_[key][field] = value;
  }
  // Makes every read fail with this text (empty: reads work again).
  void FailReads(std::string text) {
    // Stored hashes are left alone, so once the text is cleared the earlier values can be read
    // again.
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(text);
  }
  int hget_calls() const { return hget_calls_.load(); }
  int hmget_calls() const { return hmget_calls_.load(); }

  Result<std::string> HGet(const Context&, const std::string& key,
                           const std::string& field) override {
    // Counted before the failure check, so failed reads and misses show up in hget_calls() too.
    ++hget_calls_;
    std::lock_guard<std::mutex> lock(mu_);
    if (!fail_.empty()) return platform::Error(fail_);
    std::optional<std::string> value = Field(key, field);
    // A missing key and a missing field give the same not-found error carrying kNil; a field
    // stored as an empty string is still a hit.
    if (!value) return platform::NotFoundError(std::string(platform::redis::kNil));
    return *value;
  }

  Result<std::vector<std::optional<std::string>>> HMGet(
      const Context&, const std::string& key, const std::vector<std::string>& fields) override {
    ++hmget_calls_;
    std::lock_guard<std::mutex> lock(mu_);
    if (!fail_.empty()) return platform::Error(fail_);
    std::vector<std::optional<std::string>> values;
    // One entry per requested field, in request order, so a miss is an empty optional and not an
    // error: with only a=1 stored, asking for a, x, a gives "1", nullopt, "1". An unknown key
    // gives all empty entries.
    for (const std::string& field : fields) values.push_back(Field(key, field));
    return values;
  }

  Result<std::string> Get(const Context&, const std::string&) override { return Unsupported(); }
  Result<int64_t> Del(const Context&, const std::vector<std::string>&) override {
    return Unsupported();
  }
  Result<int64_t> HDel(const Context&, const std::string&,
                       const std::vector<std::string>&) override {
    return Unsupported();
  }
  Status Set(const Context&, const std::string&, const std::string&,
             std::chrono::milliseconds) override {
    return Unsupported();
  }
  Result<int64_t> HSet(const Context&, const std::string&,
                       const platform::redis::FieldValues&) override {
    return Unsupported();
  }
  Result<bool> HMSet(const Context&, const std::string&,
                     const platform::redis::FieldValues&) override {
    return Unsupported();
  }
  Result<bool> HSetNX(const Context&, const std::string&, const std::string&,
                      const std::string&) override {
    return Unsupported();
  }
  Result<bool> SetNX(const Context&, const std::string&, const std::string&,
                     std::chrono::milliseconds) override {
    return Unsupported();
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context&, const std::string&) override {
    return Unsupported();
  }
  Result<int64_t> Exists(const Context&, const std::vector<std::string>&) override {
    return Unsupported();
  }
  platform::Status Ping(const Context&) override { return Unsupported(); }
  // The return type has no room for an error, so a caller gets null here and must not dereference
  // it.
  std::unique_ptr<platform::redis::Pipeline> TxPipeline() override { return nullptr; }
  std::unique_ptr<platform::redis::Pipeline> NewPipeline() override { return nullptr; }

 private:
  static platform::Error Unsupported() { return platform::Error("not part of the fake"); }
  // Takes no lock itself: callers must already hold mu_, which is not recursive, so locking again
  // here would deadlock.
  std::optional<std::string> Field(const std::string& key, const std::string& field) const {
    auto h = hashes_.find(key);
    if (h == hashes_.end()) return std::nullopt;
    auto f = h->second.find(field);
    if (f == h->second.end()) return std::nullopt;
    return f->second;
  }

  // Guards hashes_ and fail_.
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> hashes_;
  std::string fail_;
  // Atomic because the reads increment the counters, and the accessors load them, without holding
  // mu_.
  std::atomic<int> hget_calls_{0};
  std::atomic<int> hmget_calls_{0};
};

}  // namespace velmora::testing
