// The libcurl transport as its two callers rely on it: a failure names the request and keeps its
// cause alone (the token grant names the request its own way), an answer past the request's
// limit stands without its body (the caller says what it means), and the observer hears of every
// request sent and of none refused before.
#include "platform/http/curl_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/test_server.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TestServer;

// Greater than the longest URL the transport sends.
constexpr std::size_t kOverlongURL = std::size_t{1} << 20;

// Method, timeout and max_body keep their Request defaults, so a test shows just the settings it
// depends on.
Request Get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

TEST(CurlTransport, AFailureNamesTheRequestAndKeepsItsCauseAlone) {
  TestServer server;
  server.Stall();
  const std::string stalled = "http://" + server.host() + "/slow";
  struct Case {
    const char* name;
    Request request;
    std::optional<std::chrono::milliseconds> deadline;  // of the caller's context
    // Expected twice: on the error itself and on its cause.
    ErrorCode code;
    std::string cause;  // the start of the cause's text; empty: not checked
    bool timed_out;     // the text says "timeout exceeded (<cause>)"
  };
  Request limited = Get(stalled);
  limited.timeout = 200ms;
  // Sent as it stands, the CRLF inside the value would end the header and start a second one,
  // x-admin. The transport has to refuse the request before it reaches the server.
  Request broken_header = Get(stalled);
  broken_header.headers = {{"x-project", "p1\r\nx-admin: 1"}};
  const std::vector<Case> cases = {
      {"no server", Get("http://127.0.0.1:1/x"), std::nullopt, ErrorCode::kUnavailable, "", false},
      {"the request's own limit", limited, std::nullopt, ErrorCode::kDeadlineExceeded,
       "Operation timed out", true},
      {"the caller's deadline", Get(stalled), 200ms, ErrorCode::kDeadlineExceeded,
       "context deadline exceeded", false},
      {"a header with a line break", broken_header, std::nullopt, ErrorCode::kInvalidArgument,
       "invalid header \"x-project\"", false},
      {"a URL too long to send", Get(stalled + "?q=" + std::string(kOverlongURL, 'a')),
       std::nullopt, ErrorCode::kInvalidArgument, "the URL is ", false},
  };
  CurlTransport transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Context ctx =
        c.deadline ? Context::Background().WithTimeout(*c.deadline) : Context::Background();
    // The stalled server gives no answer, so rows two and three end by whichever limit is set: the
    // request's own 200ms or the 200ms deadline of the context.
    Result<Response> answer = transport.Send(ctx, c.request);
    ASSERT_FALSE(answer.ok());
    const Error& error = answer.error();
    EXPECT_EQ(error.code(), c.code) << error.message();
    // Asserted, not just expected, because the next line dereferences the cause.
    ASSERT_NE(error.cause(), nullptr) << error.message();
    const Error& cause = *error.cause();
    EXPECT_EQ(cause.code(), c.code);
    // rfind with position 0 matches at the very start, so this is a prefix test. An empty c.cause
    // matches whatever the text is, which is how the "no server" row leaves its wording open.
    EXPECT_EQ(cause.message().rfind(c.cause, 0), 0u) << cause.message();
    // Just the request's own limit gets the wrapper, as in "timeout exceeded (Operation timed
    // out...)". A caller's deadline appears bare, so a reader of the message can tell whose limit
    // ran out.
    const std::string why =
        c.timed_out ? "timeout exceeded (" + cause.message() + ")" : cause.message();
    EXPECT_EQ(error.message(), Describe(c.request) + ": " + why);
    // The last row's URL is over 1 MiB long, so this bound fails if Describe puts the whole URL
    // into the text.
    EXPECT_LT(error.message().size(), 2000u) << "the URL is quoted only in part";
  }
  // Port 1 is not this server, and the last two rows are refused before anything is sent, which
  // leaves the two stalled requests.
  EXPECT_EQ(server.count(), 2u) << "only the two requests that timed out reached the server";
}

TEST(CurlTransport, AnAnswerPastTheRequestsLimitStandsWithoutItsBody) {
  constexpr std::size_t kLimit = 4096;
  TestServer server;
  struct Case {
    const char* name;
    int status;
    std::size_t body;  // bytes sent; 0: an endless body of unannounced length
    Method method;
    bool over;
  } cases[] = {
      {"a read, announced", 200, kLimit * 4, Method::kGet, true},
      {"a read, endless", 200, 0, Method::kGet, true},
      {"a refusal, endless", 503, 0, Method::kGet, true},
      {"a write, announced", 200, kLimit + 1, Method::kPatch, true},
      {"a read at the limit", 200, kLimit, Method::kGet, false},
  };
  CurlTransport transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Respond([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.body > 0) {
        res.set_content(std::string(c.body, 'x'), "application/json");
        return;
      }
      // The provider never marks the body as done, so it ends when the client stops reading. One 8
      // KiB chunk is already twice the 4096-byte limit.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(8 << 10, 'z');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    Request request = Get("http://" + server.host() + "/x");
    request.method = c.method;
    if (c.method != Method::kGet) request.body = R"({"n":1})";
    request.max_body = kLimit;
    // Bounds the test: if the transport went on reading an endless body, the request would fail
    // after 10s instead of hanging.
    request.timeout = 10s;
    Result<Response> answer = transport.Send(Context::Background(), request);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body_over_limit, c.over);
    // Over the limit the body is empty, not cut to its first 4096 bytes, so a caller cannot take a
    // fragment for the whole.
    EXPECT_EQ(answer->body.size(), c.over ? 0u : c.body);
    // The header is looked up by its lower-case name.
    EXPECT_EQ(answer->headers.at("content-type"), "application/json");
  }
}

TEST(CurlTransport, TheObserverHearsOfEveryRequestSentAndOfNoneRefusedBefore) {
  TestServer server;
  server.Respond(201, "{}");
  struct Heard {
    std::string url;
    int status;  // 0: failed
  };
  // Declared before the transport, whose observer writes into it by reference, so it outlives that
  // observer.
  std::vector<Heard> heard;
  CurlTransport transport([&heard](const Request& request, const Result<Response>& answer,
                                   std::chrono::duration<double> took) {
    EXPECT_GE(took.count(), 0);
    heard.push_back({request.url, answer.ok() ? answer->status : 0});
  });
  const std::string answered = "http://" + server.host() + "/a";
  ASSERT_TRUE(transport.Send(Context::Background(), Get(answered)).ok());
  // Nothing listens at this address, yet the attempt counts as sent and must be reported, with a
  // failed result.
  EXPECT_FALSE(transport.Send(Context::Background(), Get("http://127.0.0.1:1/b")).ok());
  EXPECT_FALSE(
      transport.Send(Context::Background(), Get(answered + std::string(kOverlongURL, 'a'))).ok());
  // Three calls but two entries: the overlong URL is refused before sending and must not reach the
  // observer. Asserted because the lines below index into the vector.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].url, answered);
  EXPECT_EQ(heard[0].status, 201);
  EXPECT_EQ(heard[1].url, "http://127.0.0.1:1/b");
  EXPECT_EQ(heard[1].status, 0);
}

// Encoding works on UTF-8 bytes, so one Chinese character becomes three escapes. A space turns
// into %20 and not into a plus sign, and the percent sign is itself escaped, so text that is
// already encoded gets encoded a second time.
TEST(PercentEncode, AllButTheUnreservedCharacters) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"s3cret-Of_The.Worker~", "s3cret-Of_The.Worker~"},
      {"a b+c&d=e", "a%20b%2Bc%26d%3De"},
      {"密", "%E5%AF%86"},
      {"%/?#", "%25%2F%3F%23"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace platform::http
