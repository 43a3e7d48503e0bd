#pragma once
// The Redis interface every caller holds, whether one server or a cluster stands behind it.
// Operations send exactly one command each and report the reply and its error; a key or field
// that does not exist is the error "redis: nil" (code kNotFound, IsNotFound). Implementations are
// safe for concurrent use; a pipeline belongs to one caller.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::redis {

inline constexpr std::string_view kNil = "redis: nil";

// One reply of a pipelined command.
struct Reply {
  enum class Type { kNil, kString, kInteger, kStatus, kArray, kError };
  Type type = Type::kNil;
  std::string str;              // kString, kStatus, kError
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray
};

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Queues commands and sends them together. Exec returns one reply per queued command (in queue
// order) and the error of the first command that failed, if any.
class Pipeline {
 public:
  virtual ~Pipeline() = default;

  struct ExecResult {
    std::vector<Reply> replies;
    Status status;
  };

  // Queues any command (name and arguments, e.g. {"HSETNX", key, field, value}).
  virtual void Queue(std::vector<std::string> args) = 0;
  virtual ExecResult Exec(const Context& ctx) = 0;

  void Get(std::string key) { Queue({"GET", std::move(key)}); }
  void HGet(std::string key, std::string field) {
    Queue({"HGET", std::move(key), std::move(field)});
  }
  void HSetNX(std::string key, std::string field, std::string value) {
    Queue({"HSETNX", std::move(key), std::move(field), std::move(value)});
  }
  void HMSet(std::string key, const FieldValues& values) {
    std::vector<std::string> args{"HMSET", std::move(key)};
    for (const auto& [f, v] : values) {
      args.push_back(f);
      args.push_back(v);
    }
    Queue(std::move(args));
  }
  void HSet(std::string key, const FieldValues& values) {
    std::vector<std::string> args{"HSET", std::move(key)};
    for (const auto& [f, v] : values) {
      args.push_back(f);
      args.push_back(v);
    }
    Queue(std::move(args));
  }
  void Set(std::string key, std::string value) { Queue({"SET", std::move(key), std::move(value)}); }
  void Del(std::vector<std::string> keys) {
    keys.insert(keys.begin(), "DEL");
    Queue(std::move(keys));
  }
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  virtual Result<std::string> HGet(const Context& ctx, const std::string& key,
                                   const std::string& field) = 0;
  // A missing field gives nullopt at its place.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(
      const Context& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  virtual Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<int64_t> HDel(const Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) = 0;
  // expiration 0: no expiry.
  virtual Status Set(const Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiration) = 0;
  // Fields newly created.
  virtual Result<int64_t> HSet(const Context& ctx, const std::string& key,
                               const FieldValues& values) = 0;
  virtual Result<bool> HMSet(const Context& ctx, const std::string& key,
                             const FieldValues& values) = 0;
  virtual Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                              const std::string& value) = 0;
  virtual Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                             std::chrono::milliseconds expiration) = 0;
  virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                             const std::string& key) = 0;
  virtual Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // PING; any reply but PONG is an error.
  virtual Status Ping(const Context& ctx) = 0;
  // MULTI … EXEC around the queued commands (per hash slot in a cluster).
  virtual std::unique_ptr<Pipeline> TxPipeline() = 0;
  // Queued commands in one round trip per server, no transaction.
  virtual std::unique_ptr<Pipeline> NewPipeline() = 0;
};

}  // namespace platform::redis
