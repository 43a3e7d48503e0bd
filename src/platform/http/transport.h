#pragma once
// One HTTP exchange at a time, whoever asks: the platform client (platform/api) and the workflow
// client's token grant (platform/flow/oauth.*) send their requests through a Transport, and a
// stand-in transport changes what happens to a request without the caller knowing (explain's
// read-only transport, platform/api/read_only.h).
//
// A transport sends the request as it is given: headers complete, body encoded, URL whole. It
// judges no answer by its status: any status is an answer. What it bounds is the exchange itself:
// the time (the request's limits and the context's deadline) and the size of the answer's body.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::http {

// Orders header names without regard to ASCII letter case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Request or response headers: name → value. Names compare without regard to letter case.
using Headers = std::map<std::string, std::string, HeaderNameLess>;

enum class Method { kGet, kPost, kPut, kPatch, kDelete };
// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view MethodName(Method method);

// The largest answer body a request takes unless it says otherwise.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{64} << 20;

// A request as it goes on the wire.
struct Request {
  Method method = Method::kGet;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Limit for the whole exchange; nullopt: none of its own. The context's deadline always applies.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit for connecting alone; nullopt: only `timeout` bounds it.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Largest answer body taken, in bytes. A longer body is never held whole: see Response.
  std::size_t max_body = kDefaultMaxBody;
};

// An answer, whatever its status.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The body was longer than the request's max_body: the transfer was ended there and `body` is
  // empty; the status and headers are the answer's. What such an answer means is the caller's to
  // say (a write answered with success has still taken effect).
  bool body_over_limit = false;
};

// "<Method> \"<URL>\"" ("Patch \"http://ext:9000/ext/ext/many/t?query=...\""), the URL quoted only
// in its first 1024 bytes: how a failed request is named.
std::string Describe(const Request& request);

// `text` with every byte but the unreserved characters (letters, digits, "-._~") written as %XX:
// a value of a form or a query.
std::string PercentEncode(std::string_view text);

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `request` and gives its answer, whatever its status. Fails only when no answer came:
  // the text is "<Describe(request)>: <why>" and cause() is the why alone, with the same code,
  // for a caller that names the request its own way. Codes: kInvalidArgument for a request
  // refused before anything was sent (a URL longer than can be sent, a header with a line break:
  // it would fail again); the context's code when the context ended first ("context deadline
  // exceeded"); kDeadlineExceeded when the request's own time limit passed ("timeout exceeded
  // (<detail>)"); kUnavailable when the server could not be reached or the connection broke;
  // kInternal for a fault of the transport itself.
  virtual Result<Response> Send(const Context& ctx, const Request& request) = 0;
};

}  // namespace platform::http
