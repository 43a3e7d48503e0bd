#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/client.h"
#include "platform/api/token_store.h"
#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::api {
namespace {

// Idle easy handles kept for reuse; each keeps its own connections to the services alive. As many
// are kept as requests ran at once (one per job handled at once, as a rule), so that a process
// handling many jobs at once does not open a connection for every request: the bound only guards
// against a caller that makes requests from ever more threads.
constexpr size_t kMaxIdleHandles = 1024;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Hands out libcurl easy handles; a returned handle keeps its live connections, so the next
// request to the same service reuses them.
class HandlePool {
 public:
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

struct Transfer {
  const Context* ctx;
  Response* resp;
  std::size_t max_body = 0;
  bool too_large = false;
};

// Makes room for `needed` bytes of a body of at most `max_body`. The capacities are the limit
// halved as often as the need allows, so the last growth copies half the limit into the limit and
// a body never takes more than the limit at once. (The string's own doubling from a small start
// can copy just under the limit into twice it: about 190 MB touched for a 64 MB limit.)
void ReserveBody(std::string& body, std::size_t needed, std::size_t max_body) {
  constexpr std::size_t kSmallest = 16 << 10;
  if (needed <= body.capacity()) return;
  std::size_t capacity = max_body;
  while (capacity / 2 >= needed && capacity / 2 >= kSmallest) capacity /= 2;
  body.reserve(capacity);
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  // An answer past the limit ends the transfer (libcurl reports a write error): an endless or
  // huge body is never held whole.
  if (t->resp->body.size() + bytes > t->max_body) {
    t->too_large = true;
    return 0;
  }
  ReserveBody(t->resp->body, t->resp->body.size() + bytes, t->max_body);
  t->resp->body.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  Response* resp = static_cast<Transfer*>(user)->resp;
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    resp->headers.clear();  // a new answer (after 100 Continue) starts over
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(TrimSpace(line.substr(0, colon)));
  std::string value(TrimSpace(line.substr(colon + 1)));
  auto [it, inserted] = resp->headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return size * n;
}

constexpr std::size_t kQuotedURLLimit = 1024;

// The longest URL sent. libcurl builds a request's line and header fields, together with a body
// below 64 KiB, in one buffer of at most 1 MiB, and fails a longer request as "Out of memory";
// servers take about as much (Go's net/http reads at most 1 MiB of request line and headers,
// http.DefaultMaxHeaderBytes). 128 KiB of it are left for the headers and a small body. A query
// naming 150 000 ids is about 2.7 MB long.
constexpr std::size_t kMaxURLBytes = (std::size_t{1} << 20) - (std::size_t{128} << 10);

// Aborts the transfer when the caller's context is cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// "<what>: <why the context ended>"; a deadline reached a moment early counts as exceeded.
Error ContextError(std::string_view what, const Context& ctx) {
  Error done = ctx.Done() ? ctx.DoneError() : DeadlineExceededError("context deadline exceeded");
  return Error(fmt::format("{}: {}", what, done.message()), done.code());
}

std::string MethodWord(Method m) {
  std::string_view name = MethodName(m);
  std::string out(name);
  std::transform(out.begin() + 1, out.end(), out.begin() + 1,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The platform service a URL addresses: the first segment of its path ("ext" of
// "http://host:9000/ext/ext/many/t"); nullopt for any other.
std::optional<Service> ServiceOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(path + 1);
  return ServiceByName(rest.substr(0, rest.find_first_of("/?#")));
}

// The request instruments of each service, method and status class, each made on its first use
// and found by index afterwards: a request costs no lookup by label values.
class RequestInstruments {
 public:
  static constexpr std::size_t kServices = static_cast<std::size_t>(Service::kDataSource) + 2;
  static constexpr std::size_t kMethods = static_cast<std::size_t>(Method::kDelete) + 1;

  void Count(std::optional<Service> service, Method method, int status, double seconds) {
    const std::size_t s = service ? static_cast<std::size_t>(*service) : kServices - 1;
    const std::size_t m = static_cast<std::size_t>(method);
    const std::size_t c = metrics::StatusClassIndex(status);
    if (s >= kServices || m >= kMethods) return;
    // The label values of a slot are made once, when it is first used.
    auto labels = [&] {
      return std::vector<std::string>{std::string(service ? ServiceName(*service) : "other"),
                                      std::string(MethodName(method))};
    };
    Slot<metrics::Counter>& count = counts_[s][m][c];
    std::call_once(count.made, [&] {
      std::vector<std::string> values = labels();
      values.emplace_back(metrics::StatusClass(status));
      count.handle = metrics::Global().api_requests.With(values);
    });
    count.handle.Inc();
    Slot<metrics::Histogram>& time = durations_[s][m];
    std::call_once(time.made, [&] { time.handle = metrics::Global().api_duration.With(labels()); });
    time.handle.Observe(seconds);
  }

 private:
  template <class Handle>
  struct Slot {
    std::once_flag made;
    Handle handle;
  };
  std::array<std::array<std::array<Slot<metrics::Counter>, metrics::kStatusClasses>, kMethods>,
             kServices>
      counts_;
  std::array<std::array<Slot<metrics::Histogram>, kMethods>, kServices> durations_;
};

RequestInstruments& Requests() {
  static auto* instruments = new RequestInstruments();  // used by threads until the process ends
  return *instruments;
}

class CurlClient final : public Client {
 public:
  CurlClient(Config config, std::shared_ptr<redis::Client> redis, Headers fixed, DefaultHosts hosts,
             std::function<int64_t()> now)
      : tokens_(std::move(redis), std::move(now)),
        fixed_(std::move(fixed)),
        config_(config.WithDefaults()),
        hosts_(std::move(hosts)) {
    GlobalInit();
  }

  const Config& config() const override { return config_; }

  Result<AuthToken> FindToken(const Context& ctx, const std::string& project) override {
    return tokens_.Find(ctx, project);
  }

 protected:
  std::string ServiceHost(Service service) const override {
    if (!config_.Host.empty()) return config_.Host;
    auto it = hosts_.find(service);
    std::string host = it != hosts_.end() ? it->second : std::string(ServiceName(service));
    return fmt::format("{}:{}", host, kDefaultServicePort);
  }

  const Headers& FixedHeaders() const override { return fixed_; }

  Result<Response> Transport(const Context& ctx, const Request& req) override {
    // Refused before anything is sent, and counted as no request: sending it again can only fail
    // the same way, so the error is not one that asks for a retry later.
    if (req.url.size() > kMaxURLBytes) {
      return Errorf(ErrorCode::kInvalidArgument,
                    "{}: the URL is {} bytes long, longer than the limit of {} bytes", What(req),
                    req.url.size(), kMaxURLBytes);
    }
    const auto start = std::chrono::steady_clock::now();
    Result<Response> answer = Perform(ctx, req);
    Requests().Count(
        ServiceOfURL(req.url), req.method, answer.ok() ? answer->status : 0,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return answer;
  }

 private:
  Result<Response> Perform(const Context& ctx, const Request& req) {
    const std::string what = What(req);
    // The request may not outlive the caller's deadline.
    std::optional<std::chrono::milliseconds> limit = req.timeout;
    bool limited_by_ctx = false;
    if (std::optional<std::chrono::milliseconds> left = ctx.Remaining()) {
      if (ctx.Done() || left->count() <= 0) return ContextError(what, ctx);
      if (!limit || *left < *limit) {
        limit = *left;
        limited_by_ctx = true;
      }
    } else if (ctx.Done()) {
      return ContextError(what, ctx);
    }

    // A line break inside a header would let a value (a project id taken from job variables,
    // say) add headers of its own.
    for (const auto& [name, value] : req.headers) {
      constexpr std::string_view kBreaks("\r\n\0", 3);
      if (name.empty() || name.find(':') != std::string::npos ||
          name.find_first_of(kBreaks) != std::string::npos ||
          value.find_first_of(kBreaks) != std::string::npos) {
        return Errorf(ErrorCode::kInvalidArgument, "{}: invalid header \"{}\"", what, name);
      }
    }

    Response resp;
    Transfer transfer{&ctx, &resp, static_cast<std::size_t>(config_.MaxResponseBytes)};
    CURL* h = pool_.Take();
    if (h == nullptr) return Errorf("{}: cannot create an HTTP handle", what);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    header_list = curl_slist_append(header_list, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // An announced length past the limit is refused before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(config_.MaxResponseBytes));
    if (limit) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(1, limit->count())));
    }
    if (req.method == Method::kGet) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(MethodName(req.method)).c_str());
    }
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(header_list);
    if (rc != CURLE_OK) {
      // A broken connection must not go back to the pool with the handle.
      curl_easy_cleanup(h);
      if ((transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) && req.method != Method::kGet &&
          status >= 200 && status <= 204) {
        // A write answered with success has taken effect: failing it for the size of an answer
        // that nobody reads would have the job retried and the write applied again. The body is
        // dropped; the status stands.
        log::Write(log::kWarning,
                   fmt::format("{}: status {}: the write succeeded; its answer is larger than the "
                               "limit of {} bytes (api.maxResponseBytes) and was not read",
                               what, status, config_.MaxResponseBytes));
        resp.status = static_cast<int>(status);
        resp.body.clear();
        return resp;
      }
      if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        // The status arrived before the body: a refusal cut short stays the refusal it was (a
        // 5xx still asks for a retry later), and its status is named.
        const std::string answered = status > 0 ? fmt::format(" status {}:", status) : "";
        return Errorf(
            AnswerCode(static_cast<int>(status)),
            "{}:{} the answer is larger than the limit of {} bytes (api.maxResponseBytes)", what,
            answered, config_.MaxResponseBytes);
      }
      if (rc == CURLE_OPERATION_TIMEDOUT && limited_by_ctx) return ContextError(what, ctx);
      if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
        return ContextError(what, ctx);
      }
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return Errorf(ErrorCode::kDeadlineExceeded, "{}: timeout exceeded ({})", what, detail);
      }
      // Whatever else keeps the answer from arriving (a refused or broken connection, a name that
      // does not resolve) is the platform being out of reach.
      return Errorf(ErrorCode::kUnavailable, "{}: {}", what, detail);
    }
    pool_.Give(h);
    resp.status = static_cast<int>(status);
    return resp;
  }

  // "<method> \"<URL>\"" for errors. A URL can carry thousands of ids: only its start is quoted.
  static std::string What(const Request& req) {
    return fmt::format("{} \"{}\"", MethodWord(req.method), QuoteBounded(req.url, kQuotedURLLimit));
  }

  TokenStore tokens_;
  const Headers fixed_;
  const Config config_;
  const DefaultHosts hosts_;
  HandlePool pool_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const config::API& section, std::shared_ptr<redis::Client> redis,
                                  Headers fixed_headers, DefaultHosts default_hosts,
                                  std::function<int64_t()> now) {
  return std::make_shared<CurlClient>(Config::FromSection(section), std::move(redis),
                                      std::move(fixed_headers), std::move(default_hosts),
                                      std::move(now));
}

}  // namespace platform::api
