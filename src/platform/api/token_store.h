#pragma once
// The access tokens of the platform's projects. Another platform service keeps a current token
// per project in the Redis hash "authToken" (field: project id, value: the token's JSON); this
// store only reads it, and keeps each token in memory until kTokenMarginSeconds before it expires.
//
// No lock is held while Redis is read, and every read is bounded by the context of the job that
// asks. Jobs asking for the same project's token at once share one read, each waiting for it at
// most until its own context ends; a read that ended because its own job's context ended is not
// taken by the others: a job still waiting reads for itself. Different projects are read
// independently.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/redis/client.h"

namespace platform::api {

inline constexpr std::string_view kTokenHash = "authToken";
// Tokens are used until this many seconds before they expire.
inline constexpr int64_t kTokenMarginSeconds = 5;

// One access token as the token store holds it (JSON "tokenType", "expiresAt", "accessToken").
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // seconds since 1970-01-01 UTC
  std::string AccessToken;

  static Result<AuthToken> FromJSON(const json::Value& value);
  json::Value ToJSON() const;
};

class TokenStore {
 public:
  // `now` gives seconds since 1970 (tests fix it); empty: the system clock.
  explicit TokenStore(std::shared_ptr<redis::Client> redis, std::function<int64_t()> now = {});
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // The token of `project`: from memory while the time is at most its expiry less
  // kTokenMarginSeconds, else read from the hash and kept (even when the token read has expired
  // already: every later call reads again until a fresher one is stored). Errors: "redis: nil"
  // (kNotFound) when none is stored; "token查询错误: <cause>" when the read fails, the context
  // ending while the job reads or waits for another job's read included (then with the context's
  // code); "token解析错误: <cause>" when the stored text is no token.
  Result<AuthToken> Find(const Context& ctx, const std::string& project);

 private:
  // One read of the store in flight, shared by the jobs that ask for its project meanwhile.
  struct Read {
    bool done = false;
    // The read ended because the context of the job that made it ended: its outcome is that
    // job's alone.
    bool reader_context_ended = false;
    std::optional<Result<AuthToken>> outcome;
  };

  // HGET and decoding, without the lock.
  Result<AuthToken> ReadStore(const Context& ctx, const std::string& project);
  // Waits with mu_ held (through `lock`) until `read` is done or the context ends.
  Status Await(const Context& ctx, std::unique_lock<std::mutex>& lock, const Read& read);

  const std::shared_ptr<redis::Client> redis_;
  const std::function<int64_t()> now_;
  std::mutex mu_;  // guards tokens_, reads_ and every Read; never held across a Redis read
  std::condition_variable read_done_;
  std::map<std::string, AuthToken> tokens_;
  std::map<std::string, std::shared_ptr<Read>> reads_;  // by project, while in flight
};

}  // namespace platform::api
