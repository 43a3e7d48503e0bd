/*
 * Find answers from the tokens in memory, joins a read already in flight, or registers a read of
 * its own. It gives up the lock for ReadStore, then takes it again to publish the outcome before
 * waking the waiters. ReadStore takes the hash field's text through JSON decoding and the checks
 * for an empty access token and expiry. Its failures all name the project's token, and their codes
 * tell the caller whether to retry.
 */
#include "platform/api/token_store.h"

#include <fmt/chrono.h>

#include <chrono>
#include <ctime>

#include "platform/metrics/metrics.h"

namespace platform::api {
namespace {

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How the errors name the token: "项目[p1]的token(Redis哈希authToken)".
std::string TokenName(const std::string& project) {
  return fmt::format("项目[{}]的token(Redis哈希{})", project, kTokenHash);
}

// Wrapf keeps the cause's code, so a timed-out read stays kDeadlineExceeded here, whereas
// ParseError replaces the code.
Error QueryError(const std::string& project, const Error& cause) {
  return Wrapf(cause, "token查询错误: {}: {}", TokenName(project), cause.message());
}

// The login writes the token again: a retry after the back-off may find a good one.
Error ParseError(const std::string& project, const Error& cause) {
  return Error(fmt::format("token解析错误: {}: {}", TokenName(project), cause.message()),
               ErrorCode::kUnavailable, cause);
}

std::string UTCText(int64_t seconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(seconds);
  // gmtime_r gives null when the year does not fit its field; the bare number of seconds is then
  // shown.
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", tm);
}

}  // namespace

// Both codes are needed: ReadStore turns a missing field into kUnavailable and keeps the not-found
// error as the direct cause. An expired token has no cause, so it does not match.
bool IsNoToken(const Error& error) {
  return error.code() == ErrorCode::kUnavailable && error.cause() != nullptr &&
         IsNotFound(*error.cause());
}

Result<AuthToken> AuthToken::FromJSON(const json::Value& value) {
  AuthToken t;
  json::FieldReader r(value, "AuthToken");
  r.Text("tokenType", t.TokenType).Int("expiresAt", t.ExpiresAt).Text("accessToken", t.AccessToken);
  if (!r.status().ok()) return r.status().error();
  return t;
}

json::Value AuthToken::ToJSON() const {
  return json::Value{
      {"tokenType", TokenType}, {"expiresAt", ExpiresAt}, {"accessToken", AccessToken}};
}

TokenStore::TokenStore(std::shared_ptr<redis::Client> redis, std::function<int64_t()> now)
    : redis_(std::move(redis)), now_(now ? std::move(now) : SystemNow) {}

Result<AuthToken> TokenStore::Find(const Context& ctx, const std::string& project) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    auto token = tokens_.find(project);
    // With an expiry of 1000 and the margin of 5, a kept token serves up to and including 995;
    // from 996 on the hash is read again.
    if (token != tokens_.end() && now_() <= token->second.ExpiresAt - kTokenMarginSeconds) {
      return token->second;
    }
    auto in_flight = reads_.find(project);
    if (in_flight == reads_.end()) break;
    // This copy of the pointer keeps the Read alive after the reading job has erased it from
    // reads_.
    const std::shared_ptr<Read> read = in_flight->second;
    if (Status waited = Await(ctx, project, lock, *read); !waited.ok()) return waited.error();
    if (!read->reader_context_ended) return *read->outcome;
    // The other job ran out of time, this one may not have: look again, and read if need be.
  }

  auto read = std::make_shared<Read>();
  // The lock has been held since the lookup in reads_, so two jobs cannot both register a read for
  // one project.
  reads_.emplace(project, read);
  lock.unlock();
  Result<AuthToken> outcome = ReadStore(ctx, project);
  lock.lock();
  // ReadStore accepts a token up to its expiry itself, so one with 3 seconds left is returned and
  // stored here, yet the next Find reads again.
  if (outcome.ok()) tokens_.insert_or_assign(project, *outcome);
  // A success is shared even if this job's context has ended meanwhile; only a failure is then
  // withheld from the waiters.
  read->reader_context_ended = !outcome.ok() && ctx.Done();
  read->outcome = outcome;
  read->done = true;
  reads_.erase(project);
  lock.unlock();
  read_done_.notify_all();
  return outcome;
}

Status TokenStore::Await(const Context& ctx, const std::string& project,
                         std::unique_lock<std::mutex>& lock, const Read& read) {
  while (!read.done) {
    if (ctx.Done()) return QueryError(project, ctx.DoneError());
    // A cancelled context signals nobody: look again now and then.
    std::chrono::milliseconds slice{50};
    if (auto left = ctx.Remaining(); left && *left < slice) slice = *left;
    // The wait releases the lock, without which the reading job could not publish. One condition
    // variable serves all projects, so a wake-up may concern another read and the loop checks done
    // again.
    read_done_.wait_for(lock, slice);
  }
  return Status::Ok();
}

Result<AuthToken> TokenStore::ReadStore(const Context& ctx, const std::string& project) {
  // This counts the Redis answer alone: a text that later fails to decode or has expired still
  // counts as fetched.
  Result<std::string> text = redis_->HGet(ctx, std::string(kTokenHash), project);
  (text.ok() ? metrics::Global().api_token_fetches_ok : metrics::Global().api_token_fetches_failed)
      .Inc();
  if (!text.ok()) {
    if (IsNotFound(text.error())) {
      return Error(fmt::format("{}: {}不存在", text.error().message(), TokenName(project)),
                   ErrorCode::kUnavailable, text.error());
    }
    return QueryError(project, text.error());
  }
  Result<json::Value> doc = json::Decode(*text);
  if (!doc.ok()) return ParseError(project, doc.error());
  Result<AuthToken> token = AuthToken::FromJSON(*doc);
  if (!token.ok()) return ParseError(project, token.error());
  if (token->AccessToken.empty()) {
    return ParseError(project, Error("没有accessToken", ErrorCode::kInvalidArgument));
  }
  // The platform refuses it too; sending it would fail the job as if its request were wrong.
  if (now_() > token->ExpiresAt) {
    return Errorf(ErrorCode::kUnavailable, "token已过期: {}已于{}过期", TokenName(project),
                  UTCText(token->ExpiresAt));
  }
  return token;
}

}  // namespace platform::api
