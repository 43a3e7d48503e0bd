#include "platform/flow/oauth.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/base/text.h"
#include "platform/config/mask.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::flow {
namespace {

// What of an authorization server's error answer is quoted ("error", "error_description").
constexpr std::size_t kQuotedErrorBytes = 200;
// The longest renewal margin; a shorter lifetime renews at three quarters of it.
constexpr std::chrono::milliseconds kMaxMargin{30000};

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Never lets the secret through, whatever a server chose to echo.
std::string Scrub(std::string text, const TokenSourceOptions& o) {
  if (!o.client_secret.empty()) text = ReplaceAll(text, o.client_secret, config::kMask);
  return text;
}

std::string FormField(CURL* h, std::string_view name, const std::string& value) {
  char* escaped = curl_easy_escape(h, value.data(), static_cast<int>(value.size()));
  std::string out = fmt::format("{}={}", name, escaped ? escaped : "");
  curl_free(escaped);
  return out;
}

struct Answer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  const std::size_t bytes = size * n;
  if (a->body.size() + bytes > a->limit) {
    a->too_large = true;
    return 0;  // ends the transfer
  }
  a->body.append(data, bytes);
  return bytes;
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
  GlobalInit();
  const std::string server = config::MaskURLPassword(o.url);
  auto fail = [&](metrics::TokenFetch result, ErrorCode code, const std::string& why) {
    Count(result);
    return Error(Scrub(fmt::format("access token from {}: {}", server, why), o), code);
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail(metrics::TokenFetch::kError, ErrorCode::kInternal, "no HTTP handle");
  CURL* h = handle.get();

  std::string form = "grant_type=client_credentials&" + FormField(h, "client_id", o.client_id) +
                     "&" + FormField(h, "client_secret", o.client_secret);
  if (!o.audience.empty()) form += "&" + FormField(h, "audience", o.audience);
  if (!o.scope.empty()) form += "&" + FormField(h, "scope", o.scope);

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  Answer answer;
  answer.limit = o.max_answer_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_answer_bytes));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeout.count()));
  const CURLcode rc = curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (answer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(metrics::TokenFetch::kError, ErrorCode::kInternal,
                fmt::format("the answer is larger than the limit of {} bytes", o.max_answer_bytes));
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail(metrics::TokenFetch::kError, ErrorCode::kUnavailable, why);
  }
  if (status < 200 || status > 299) {
    // An overloaded or failing server may answer the next request; refused credentials will not.
    const bool passing = status >= 500 || status == 429;
    return fail(metrics::TokenFetch::kRefused,
                passing ? ErrorCode::kUnavailable : ErrorCode::kInternal,
                fmt::format("answered {}{}", status, ErrorOfAnswer(answer.body)));
  }
  auto token = ReadAnswer(answer.body);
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
