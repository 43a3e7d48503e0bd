#include "platform/http/curl_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace platform::http {
namespace {

// Idle easy handles kept for reuse; each keeps its own connections to the servers alive. As many
// are kept as requests ran at once (one per job handled at once, as a rule), so that a process
// handling many jobs at once does not open a connection for every request: the bound only guards
// against a caller that makes requests from ever more threads.
constexpr size_t kMaxIdleHandles = 1024;

// The longest URL sent. libcurl fails a longer request as "Out of memory";
// servers take about as much (Go's net/http reads at most 1 MiB of request line and headers,
// http.DefaultMaxHeaderBytes). 128 KiB of it are left for the headers and a small body. A query
// naming 150 000 ids is about 2.7 MB long.
constexpr std::size_t kMaxURLBytes = (std::size_t{1} << 20) - (std::size_t{128} << 10);

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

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

// Aborts the transfer when the caller's context is cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The failure of `request`: "<Describe(request)>: <text>", with `why` as its cause.
Error Failed(const Request& request, std::string_view text, Error why) {
  return Error(fmt::format("{}: {}", Describe(request), text), std::move(why));
}
Error Failed(const Request& request, Error why) {
  const std::string text = why.message();
  return Failed(request, text, std::move(why));
}

// The context's end; a deadline reached a moment early counts as exceeded.
Error ContextEnded(const Request& request, const Context& ctx) {
  return Failed(request,
                ctx.Done() ? ctx.DoneError() : DeadlineExceededError("context deadline exceeded"));
}

}  // namespace

// Hands out libcurl easy handles; a returned handle keeps its live connections, so the next
// request to the same server reuses them.
class CurlTransport::HandlePool {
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

CurlTransport::CurlTransport(Observer observe)
    : pool_(std::make_unique<HandlePool>()), observe_(std::move(observe)) {
  GlobalInit();
}

CurlTransport::~CurlTransport() = default;

Result<Response> CurlTransport::Send(const Context& ctx, const Request& request) {
  // Refused before anything is sent, and told to no observer: sending it again can only fail
  // the same way, so the error is not one that asks for a retry later.
  if (request.url.size() > kMaxURLBytes) {
    return Failed(request, Errorf(ErrorCode::kInvalidArgument,
                                  "the URL is {} bytes long, longer than the limit of {} bytes",
                                  request.url.size(), kMaxURLBytes));
  }
  const auto start = std::chrono::steady_clock::now();
  Result<Response> answer = Perform(ctx, request);
  if (observe_) observe_(request, answer, std::chrono::steady_clock::now() - start);
  return answer;
}

Result<Response> CurlTransport::Perform(const Context& ctx, const Request& req) {
  // The request may not outlive the caller's deadline.
  std::optional<std::chrono::milliseconds> limit = req.timeout;
  bool limited_by_ctx = false;
  if (std::optional<std::chrono::milliseconds> left = ctx.Remaining()) {
    if (ctx.Done() || left->count() <= 0) return ContextEnded(req, ctx);
    if (!limit || *left < *limit) {
      limit = *left;
      limited_by_ctx = true;
    }
  } else if (ctx.Done()) {
    return ContextEnded(req, ctx);
  }

  // A line break inside a header would let a value (a project id taken from job variables,
  // say) add headers of its own.
  for (const auto& [name, value] : req.headers) {
    constexpr std::string_view kBreaks("\r\n\0", 3);
    if (name.empty() || name.find(':') != std::string::npos ||
        name.find_first_of(kBreaks) != std::string::npos ||
        value.find_first_of(kBreaks) != std::string::npos) {
      return Failed(req, Errorf(ErrorCode::kInvalidArgument, "invalid header \"{}\"", name));
    }
  }

  Response resp;
  Transfer transfer{&ctx, &resp, req.max_body};
  CURL* h = pool_->Take();
  if (h == nullptr) return Failed(req, Error("cannot create an HTTP handle"));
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
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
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
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  if (limit) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, limit->count())));
  }
  if (req.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, req.connect_timeout->count())));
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
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      // The status arrived before the body: the answer stands, without its body.
      resp.status = static_cast<int>(status);
      resp.body.clear();
      resp.body.shrink_to_fit();
      resp.body_over_limit = true;
      return resp;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && limited_by_ctx) return ContextEnded(req, ctx);
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
      return ContextEnded(req, ctx);
    }
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Failed(req, fmt::format("timeout exceeded ({})", detail),
                    DeadlineExceededError(detail));
    }
    // Whatever else keeps the answer from arriving (a refused or broken connection, a name that
    // does not resolve) is the server being out of reach.
    return Failed(req, UnavailableError(detail));
  }
  pool_->Give(h);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace platform::http
