#include "platform/flow/oauth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/base/text.h"
#include "platform/config/mask.h"
#include "platform/http/curl_transport.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::flow {
namespace {

// What of an authorization server's error answer is quoted ("error", "error_description").
constexpr std::size_t kQuotedErrorBytes = 200;
// The longest renewal margin; a shorter lifetime renews at three quarters of it.
constexpr std::chrono::milliseconds kMaxMargin{30000};

// Never lets the secret through, whatever a server chose to echo.
std::string Scrub(std::string text, const TokenSourceOptions& o) {
  if (!o.client_secret.empty()) text = ReplaceAll(text, o.client_secret, config::kMask);
  return text;
}

std::string FormField(std::string_view name, const std::string& value) {
  return fmt::format("{}={}", name, http::PercentEncode(value));
}

// The "error" and "error_description" of an OAuth error answer, bounded; empty when it has none.
std::string ErrorOfAnswer(const std::string& body) {
  auto v = json::Decode(body);
  if (!v.ok() || !v->is_object()) return "";
  std::string out;
  for (const char* name : {"error", "error_description"}) {
    const json::Value* f = json::FindField(*v, name);
    if (!f || !f->is_string() || f->get<std::string>().empty()) continue;
    out += ": " + f->get<std::string>().substr(0, kQuotedErrorBytes);
  }
  return out;
}

// A header value carries visible ASCII only (a token is base64 or a JWT).
bool HeaderSafe(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

Result<AccessToken> ReadAnswer(const std::string& body) {
  auto v = json::Decode(body);
  if (!v.ok() || !v->is_object()) return Error("the answer is not JSON");
  const json::Value* token = json::FindField(*v, "access_token");
  if (!token || !token->is_string() || token->get<std::string>().empty()) {
    return Error("the answer holds no access token");
  }
  AccessToken out;
  out.value = token->get<std::string>();
  if (!HeaderSafe(out.value))
    return Error("the access token holds characters a header cannot carry");
  if (const json::Value* type = json::FindField(*v, "token_type"); type && type->is_string()) {
    const std::string kind = AsciiLower(type->get<std::string>());
    if (!kind.empty() && kind != "bearer") {
      return Errorf("the token type is {}, not bearer",
                    log::Quote(QuoteBounded(type->get<std::string>(), kQuotedErrorBytes)));
    }
  }
  // Some servers send the lifetime as text.
  double seconds = 0;
  if (const json::Value* e = json::FindField(*v, "expires_in")) {
    if (e->is_number()) {
      seconds = e->get<double>();
    } else if (e->is_string()) {
      seconds = std::atof(e->get<std::string>().c_str());
    }
  }
  if (std::isfinite(seconds) && seconds > 0) {
    out.expires_in =
        std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 365.0 * 86400) * 1000));
  }
  return out;
}

void Count(metrics::TokenFetch result) { metrics::Global().token_fetches(result).Inc(); }

}  // namespace

std::chrono::milliseconds RenewalMargin(std::chrono::milliseconds lifetime) {
  return std::min(lifetime / 4, kMaxMargin);
}

Result<AccessToken> FetchToken(const TokenSourceOptions& o) {
  const std::string server = config::MaskURLPassword(o.url);
  auto fail = [&](metrics::TokenFetch result, ErrorCode code, const std::string& why) {
    Count(result);
    return Error(Scrub(fmt::format("access token from {}: {}", server, why), o), code);
  };
  http::Request request;
  request.method = http::Method::kPost;
  request.url = o.url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  std::string form = "grant_type=client_credentials&" + FormField("client_id", o.client_id) + "&" +
                     FormField("client_secret", o.client_secret);
  if (!o.audience.empty()) form += "&" + FormField("audience", o.audience);
  if (!o.scope.empty()) form += "&" + FormField("scope", o.scope);
  request.body = std::move(form);
  request.timeout = o.timeout;
  request.connect_timeout = o.timeout;
  request.max_body = o.max_answer_bytes;

  // A token is asked for every few minutes at most: each request on a connection of its own.
  // The exchange is every caller's, not bounded by one caller's context.
  http::CurlTransport transport;
  Result<http::Response> answer = transport.Send(Context::Background(), request);
  if (!answer.ok()) {
    // The request named the way its errors are named here; a server out of reach or too slow
    // may answer the next request.
    const Error& why = answer.error().cause() ? *answer.error().cause() : answer.error();
    return fail(metrics::TokenFetch::kError,
                IsTransient(why) ? ErrorCode::kUnavailable : why.code(), why.message());
  }
  if (answer->body_over_limit) {
    return fail(metrics::TokenFetch::kError, ErrorCode::kInternal,
                fmt::format("the answer is larger than the limit of {} bytes", o.max_answer_bytes));
  }
  const int status = answer->status;
  if (status < 200 || status > 299) {
    // An overloaded or failing server may answer the next request; refused credentials will not.
    const bool passing = status >= 500 || status == 429;
    return fail(metrics::TokenFetch::kRefused,
                passing ? ErrorCode::kUnavailable : ErrorCode::kInternal,
                fmt::format("answered {}{}", status, ErrorOfAnswer(answer->body)));
  }
  auto token = ReadAnswer(answer->body);
  if (!token.ok()) {
    return fail(metrics::TokenFetch::kError, ErrorCode::kInternal, token.error().message());
  }
  Count(metrics::TokenFetch::kOk);
  return token;
}

TokenSource::TokenSource(TokenSourceOptions options)
    : options_(std::move(options)), shown_url_(config::MaskURLPassword(options_.url)) {}

Result<std::string> TokenSource::Token(const Context& ctx) { return Get(ctx, nullptr, nullptr); }

Result<std::string> TokenSource::Renew(const Context& ctx, const std::string& refused) {
  return Get(ctx, &refused, nullptr);
}

Result<std::string> TokenSource::RenewOversized(const Context& ctx, const std::string& refused,
                                                const std::string& warning) {
  return Get(ctx, &refused, &warning);
}

Result<std::string> TokenSource::Get(const Context& ctx, const std::string* refused,
                                     const std::string* oversized) {
  std::unique_lock lock(mu_);
  if (refused && !token_.empty() && token_ == *refused) {
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - fetched_at_);
    // A token refused for its size is replaced at once: the next one may be smaller. Only one
    // that already replaced such a token waits, so a server giving nothing smaller is not
    // asked at every call.
    const bool at_once = oversized && !fetched_for_size_;
    if (!at_once && age < options_.failure_pause) {
      if (oversized) {
        // The gateway pushing back, as far as the caller is concerned: it tries again later.
        return Errorf(ErrorCode::kUnavailable,
                      "the gateway refused as too large an access token fetched {} ms ago from {}",
                      age.count(), shown_url_);
      }
      return Errorf("the gateway refused an access token fetched {} ms ago from {}", age.count(),
                    shown_url_);
    }
    token_.clear();
    if (oversized) {
      size_refused_ = true;
      lock.unlock();
      log::WithContext(Context::Background())
          .Warnf("{}; asking {} for a new one", *oversized, shown_url_);
      lock.lock();
    }
  }
  while (true) {
    const auto now = Clock::now();
    const bool usable = !token_.empty() && (!expires_at_ || now < *expires_at_);
    if (usable && (!renew_at_ || now < *renew_at_)) return token_;
    if (fetching_) {
      if (usable) return token_;
      const uint64_t seen = requests_;
      // Slices, so that a context cancelled without a deadline is noticed too.
      auto until = now + std::chrono::milliseconds(100);
      if (auto deadline = ctx.deadline()) until = std::min(until, *deadline);
      fetched_cv_.wait_until(lock, until, [&] { return requests_ != seen; });
      if (requests_ == seen && ctx.Done()) {
        Error done = ctx.DoneError();
        return Error(fmt::format("access token from {}: {}", shown_url_, done.message()),
                     done.code());
      }
      continue;
    }
    if (failure_ && now - failed_at_ < options_.failure_pause) {
      if (usable) return token_;
      return *failure_;
    }

    fetching_ = true;
    lock.unlock();
    Result<AccessToken> fetched = FetchToken(options_);
    lock.lock();
    fetching_ = false;
    ++requests_;
    fetched_cv_.notify_all();
    const auto done = Clock::now();
    if (fetched.ok()) {
      const bool recovered = failure_.has_value();
      failure_.reset();
      token_ = std::move(fetched->value);
      fetched_at_ = done;
      fetched_for_size_ = size_refused_;
      size_refused_ = false;
      expires_at_.reset();
      renew_at_.reset();
      if (fetched->expires_in) {
        expires_at_ = done + *fetched->expires_in;
        renew_at_ = *expires_at_ - RenewalMargin(*fetched->expires_in);
      } else {
        renew_at_ = done + options_.assumed_lifetime - RenewalMargin(options_.assumed_lifetime);
      }
      std::string token = token_;
      lock.unlock();
      if (recovered) {
        log::WithContext(Context::Background())
            .Infof("access token from {} obtained again", shown_url_);
      }
      return token;
    }
    failure_ = fetched.error();
    failed_at_ = done;
    // Another caller may have dropped the token meanwhile (the gateway refused it).
    const bool still_usable = !token_.empty() && (!expires_at_ || done < *expires_at_);
    std::string token = still_usable ? token_ : std::string();
    lock.unlock();
    log::WithContext(Context::Background()).Warnf("{}", fetched.error().message());
    if (!token.empty()) return token;
    return fetched.error();
  }
}

Status TokenSource::Readiness() const {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  return Status::Ok();
}

}  // namespace platform::flow
