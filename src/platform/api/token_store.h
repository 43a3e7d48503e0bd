#pragma once
// The access tokens of the platform's projects. Another platform service keeps a current token
// per project in the Redis hash "authToken" (field: project id, value: the token's JSON); this
// store only reads it, and keeps each token in memory until kTokenMarginSeconds before it expires.
//
// A token that is missing, expired or unreadable is a passing fault: the platform's login writes
// the project's token again (every login replaces the whole field), and nothing a job holds can
// mend it. Such a token is therefore refused with a code that asks for the retry back-off
// (kUnavailable), and never sent: the platform refuses an expired token anyway, and it would
// answer with a refusal that looks like the job's own fault.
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

// True when `error` (of TokenStore::Find) says that no token is stored for the project at all.
bool IsNoToken(const Error& error);

class TokenStore {
 public:
  // `now` gives seconds since 1970 (tests fix it); empty: the system clock.
  explicit TokenStore(std::shared_ptr<redis::Client> redis, std::function<int64_t()> now = {});
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // The token of `project`: from memory while the time is at most its expiry less
  // kTokenMarginSeconds, else read from the hash and kept. Errors, each naming the project's
  // token ("项目[<project>]的token(Redis哈希authToken)"):
  //   "redis: nil: <token>不存在" when none is stored (kUnavailable; IsNoToken);
  //   "token已过期: <token>已于<UTC time>过期" when the stored one has expired (kUnavailable);
  //   "token解析错误: <token>: <cause>" when the stored text is no token, or one without an
  //   access token (kUnavailable);
  //   "token查询错误: <token>: <cause>" when the read fails, the context ending while the job
  //   reads or waits for another job's read included (with the cause's code).
  // Nothing that failed is kept: the next call reads the hash again.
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
  // Waits with mu_ held (through `lock`) until `read` (of `project`'s token) is done or the
  // context ends.
  Status Await(const Context& ctx, const std::string& project, std::unique_lock<std::mutex>& lock,
               const Read& read);

  const std::shared_ptr<redis::Client> redis_;
  const std::function<int64_t()> now_;
  std::mutex mu_;  // guards tokens_, reads_ and every Read; never held across a Redis read
  std::condition_variable read_done_;
  std::map<std::string, AuthToken> tokens_;
  std::map<std::string, std::shared_ptr<Read>> reads_;  // by project, while in flight
};

}  // namespace platform::api
