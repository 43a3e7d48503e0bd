#pragma once
// Access tokens for the workflow engine's gateway: the OAuth 2.0 client-credentials grant at an
// authorization server, the way the engine's own clients obtain them. A gateway with
// authentication on refuses every call without one (UNAUTHENTICATED).
//
// One token is held in memory and sent with every call; it is renewed before it expires, and
// replaced at once when the gateway refuses it (as unauthenticated, or as larger than the call
// metadata it takes). One request for a token is under way at a time:
// callers that need a token meanwhile wait for that request. Nothing is written to disk, and
// neither the client secret nor a token appears in any error text or log line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::flow {

struct TokenSourceOptions {
  // The authorization server's token endpoint (http or https; https is checked against the
  // system's root certificates).
  std::string url;
  std::string client_id;
  std::string client_secret;
  // Sent when not empty.
  std::string audience;
  std::string scope;
  // Bounds of one token request: the whole exchange, connecting included, and the answer's body.
  std::chrono::milliseconds timeout{10000};
  std::size_t max_answer_bytes = 64 << 10;
  // After a request failed, callers get its error without a new request for this long, so that
  // calls failing together ask the server once; a token held for less than this is not replaced
  // when the gateway refuses it.
  std::chrono::milliseconds failure_pause{1000};
  // The lifetime given to a token whose answer states none ("expires_in" absent): it is renewed
  // as a token of this lifetime would be. Five minutes is the shortest lifetime authorization
  // servers commonly give by default, so a server that states nothing but keeps such a default
  // never sees its tokens outlive it; the price is one token request every 3 minutes 45 s.
  std::chrono::milliseconds assumed_lifetime{std::chrono::minutes(5)};
};

// An access token as the authorization server gave it.
struct AccessToken {
  std::string value;
  // Its lifetime ("expires_in"); none when the answer states none (TokenSource then renews it
  // after options.assumed_lifetime, less the renewal margin).
  std::optional<std::chrono::milliseconds> expires_in;
};

// One token request: a form-encoded POST of grant_type=client_credentials, client_id,
// client_secret, audience and scope (the last two when set), answered by a JSON object with
// "access_token", "token_type" (bearer, when given) and "expires_in" (seconds). Counted in the
// metric of token requests by result. Errors, each beginning "access token from <url>: " (a
// password in the URL masked): the transport's error or the time-out (kUnavailable);
// "answered <status>[: <error>[: <description>]]" for an error status (kUnavailable for 5xx and
// 429, kInternal otherwise); "the answer is larger than the limit of N bytes"; "the answer holds
// no access token", "...is not JSON", "the token type is <type>, not bearer", "the access token
// holds characters a header cannot carry" (kInternal).
Result<AccessToken> FetchToken(const TokenSourceOptions& options);

// The margin by which a token of `lifetime` is renewed before it expires: a quarter of its
// lifetime, at most 30 seconds.
std::chrono::milliseconds RenewalMargin(std::chrono::milliseconds lifetime);

class TokenSource {
 public:
  explicit TokenSource(TokenSourceOptions options);
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // The token to send. A new one is requested when none is held or the one held has entered its
  // renewal margin (RenewalMargin; a token whose answer stated no lifetime is renewed as one of
  // options.assumed_lifetime, but not taken for expired: it serves until the gateway refuses
  // it); while a request is under way, a caller whose token has not
  // expired goes on with it and the others wait for the request, at most until the context's
  // deadline. A failed request logs a warning (its error) and, within failure_pause of it, answers
  // every caller without a token still valid with the same error. Errors: FetchToken's, or the
  // context's ("access token from <url>: context deadline exceeded").
  Result<std::string> Token(const Context& ctx);

  // The token to send after the gateway refused `refused` as unauthenticated: `refused` is
  // dropped and a new one requested, unless another caller has done so already. A token fetched
  // less than failure_pause ago is not replaced: "the gateway refused an access token fetched
  // <n> ms ago from <url>".
  Result<std::string> Renew(const Context& ctx, const std::string& refused);

  // The token to send after the gateway refused `refused` as larger than the call metadata it
  // takes. The authorization server may well give a smaller one, so `refused` is dropped and a
  // new one requested at once, however fresh it was, unless another caller has done so already;
  // the caller that drops it logs `warning` (which must not hold the token) followed by "; asking
  // <url> for a new one". A token that itself replaced one refused as too large, fetched less than
  // failure_pause ago, is not replaced again: "the gateway refused as too large an access token
  // fetched <n> ms ago from <url>", so that a server that only gives such tokens is asked at most
  // once per failure_pause (the error is kUnavailable: the caller backs off and tries again).
  Result<std::string> RenewOversized(const Context& ctx, const std::string& refused,
                                     const std::string& warning);

  // The readiness check "auth": the error of the last token request while none has succeeded
  // since.
  Status Readiness() const;

  const TokenSourceOptions& options() const { return options_; }
  // The URL as it may be shown (a password in it masked).
  const std::string& shown_url() const { return shown_url_; }

 private:
  using Clock = std::chrono::steady_clock;
  // `refused`: the token the gateway refused, if any; `oversized`: when it was refused as too
  // large, the warning to log on dropping it.
  Result<std::string> Get(const Context& ctx, const std::string* refused,
                          const std::string* oversized);

  const TokenSourceOptions options_;
  const std::string shown_url_;
  mutable std::mutex mu_;
  std::condition_variable fetched_cv_;  // a request has ended
  std::string token_;                   // empty: none held
  Clock::time_point fetched_at_{};
  // The token held replaced one refused as too large; a refusal as too large is under way (the
  // next successful request replaces such a token).
  bool fetched_for_size_ = false;
  bool size_refused_ = false;
  std::optional<Clock::time_point> expires_at_;
  std::optional<Clock::time_point> renew_at_;
  bool fetching_ = false;
  uint64_t requests_ = 0;         // requests ended, for the waiters
  std::optional<Error> failure_;  // of the last request, while none has succeeded since
  Clock::time_point failed_at_{};
};

}  // namespace platform::flow
