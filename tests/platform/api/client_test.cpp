/*
 * Runs a Client against a local TestServer that records requests and plays back set answers, with
 * project tokens kept in a FakeRedis. A call goes from an operation to a token lookup by project,
 * then to header completion, the URL and the transport, and the tests check both what the server
 * received and what the caller got back. The operations differ in which statuses they accept, in
 * whether the caller's headers or the fixed ones win, and in how they report failure, so each such
 * group has its own test. The server and the store live in the fixture: tokens must be in the
 * store before a call needs them, and request counts add up over a whole test.
 */
#include "platform/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/api/read_only.h"
#include "platform/api/test_server.h"
#include "platform/api/token_text.h"
#include "platform/api/url.h"
#include "support/fake_redis.h"

namespace platform::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::FakeRedis;
using velmora::testing::RecordedRequest;
using velmora::testing::TestServer;
using velmora::testing::TokenJSON;

// Token expiries are set relative to this instant and the fixture's clock starts at it, so the
// tests do not depend on the real time.
constexpr int64_t kNow = 1'700'000'000;

// Each test gets its own server, store and client, so request counts start at zero and no token
// cached in one test reaches another.
class ClientTest : public ::testing::Test {
 protected:
  // Stores two tokens that outlast the clock by an hour: "default" serves requests that name no
  // project, "p1" those that name it in x-request-project. No "baseToken" is stored, and
  // FindProjectQuery relies on that absence.
  void SetUp() override {
    redis_ = std::make_shared<FakeRedis>();
    SetToken("default", "tok-default", kNow + 3600);
    SetToken("p1", "tok-p1", kNow + 3600);
    client_ = MakeClient(server_.host(), 5);
  }

  // Builds a further client over the same store and clock but with its own settings. The timeout
  // is in seconds. The schema is left empty, which the client turns into "http". Tests call this
  // for another host or timeout, or when they need a client that has read no token yet.
  std::shared_ptr<Client> MakeClient(std::string host, int64_t timeout) {
    return NewClient(config::API{"", std::move(host), timeout}, redis_, DefaultFixedHeaders(), {},
                     [this] { return now_.load(); });
  }

  // Writes the token as one field of the hash "authToken", keyed by project. A client that has
  // already read this project's token may go on using its cached copy, so a test that replaces a
  // token needs a new client to see the change.
  void SetToken(const std::string& project, const std::string& access, int64_t expires_at) {
    redis_->SetField("authToken", project, TokenJSON(access, expires_at));
  }

  TestServer server_;
  std::shared_ptr<FakeRedis> redis_;
  // The clock callback in MakeClient reads this through the captured fixture. It is declared
  // before client_ and so destroyed after it, and it is atomic because ConcurrentProjects makes
  // calls from several threads.
  std::atomic<int64_t> now_{kNow};
  std::shared_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, DefaultsApplied) {
  // With no host configured, each service is reached under its own host name on port 9000. The map
  // replaces the name for kExt alone, so "ext" becomes "tables" while core and ds keep theirs.
  auto c = NewClient(config::API{}, redis_, DefaultFixedHeaders(), {{Service::kExt, "tables"}});
  EXPECT_EQ(c->config().Schema, "http");
  EXPECT_EQ(c->config().Timeout, 60);
  auto url = c->ServiceURL(Service::kCore, "core/node/_id/%s", {"a7"});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://core:9000/core/node/_id/a7");
  url = c->ServiceURL(Service::kExt, "ext/ext/many/%s", {"t"}, {{"query", "null"}});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://tables:9000/ext/ext/many/t?query=null");
  // The pattern starts with a slash here and without one above; both give a single slash after the
  // host.
  url = c->ServiceURL(Service::kDataSource, "/ds/p/%s", {"op"});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://ds:9000/ds/p/op");

  // A configured host takes the place of the per-service names: the flow URL goes to
  // api.local:8443, keeps that port and has no service name in its host.
  auto configured = NewClient(config::API{"https", "api.local:8443", 7}, redis_, {});
  url = configured->ServiceURL(Service::kFlow, "flow/flow", {});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "https://api.local:8443/flow/flow");
  EXPECT_EQ(configured->config().Timeout, 7);
}

TEST(DefaultHostsFromNames, NamesAndUnknowns) {
  // The names are the services' short names, and "spm" stands for kProject. The result holds just
  // the entries given, so a service left out has no entry here.
  auto hosts = DefaultHostsFromNames({{"ext", "tables.svc"}, {"spm", "projects.svc"}});
  ASSERT_TRUE(hosts.ok()) << hosts.error().message();
  EXPECT_EQ(hosts->at(Service::kExt), "tables.svc");
  EXPECT_EQ(hosts->at(Service::kProject), "projects.svc");
  EXPECT_EQ(hosts->size(), 2u);
  // One unknown name fails the whole map even though "core" beside it is valid, and the error
  // names the unknown one.
  auto bad = DefaultHostsFromNames({{"core", "a"}, {"storage", "b"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown platform service storage");
}

TEST_F(ClientTest, HeadersCompletedInPlace) {
  // The two headers are treated differently: the caller's Request-Type is kept, while the stale
  // authorization is replaced by the project's token although its name is written in lower case.
  Headers h{{"Request-Type", "caller"}, {"authorization", "Bearer stale"}};
  auto r = client_->FindUserById(ctx_, h, "u1");
  ASSERT_TRUE(r.ok()) << r.error().message();

  RecordedRequest got = server_.last();
  EXPECT_EQ(got.Header("x-request-project"), "default");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-default");
  EXPECT_EQ(got.Header("Request-Type"), "caller");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // Guards against the stale value going out beside the new one as a second header.
  EXPECT_EQ(got.headers.count("Authorization"), 1u);

  // The client completes the caller's own map, so the headers that were sent can be read back from
  // it after the call. A map used again for another call therefore already carries a project and a
  // token.
  EXPECT_EQ(h.at("x-request-project"), "default");
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-default");
  EXPECT_EQ(h.at("Content-Type"), "application/json");
  EXPECT_EQ(h.at("Request-Type"), "caller");
  EXPECT_EQ(h.size(), 4u);  // "authorization" and "Authorization" are one header
}

// The client over the read-only transport sends what reads and only shows what would write, each
// request whole (token, fixed headers, body) as the service's client would send it.
TEST_F(ClientTest, ReadOnlyTransportSendsReadsAndWithholdsWrites) {
  server_.Respond(200, R"({"id":"u1"})");
  // Holds copies of what the observer is shown, because the request reaches it by reference and is
  // checked only after the calls are over.
  struct Seen {
    Method method;
    std::string url, authorization;
    std::optional<std::string> body;
    bool sent;
    int status;
  };
  std::vector<Seen> seen;
  // Built from its parts instead of through NewClient, so that the transport can be wrapped. The
  // token store reads the same redis_ and clock as client_ but is a separate object.
  Client reader(
      client_->config(),
      std::make_shared<ReadOnlyTransport>(
          NewTransport(),
          [&seen](const Request& r, bool sent, const Result<Response>* answer) {
            // A missing Authorization is recorded as empty text, and a missing or failed answer as
            // status 0, so the observer never reads through an absent value.
            auto auth = r.headers.find("Authorization");
            seen.push_back({r.method, r.url, auth == r.headers.end() ? "" : auth->second, r.body,
                            sent, answer && answer->ok() ? (*answer)->status : 0});
          }),
      std::make_shared<TokenStore>(redis_, [this] { return now_.load(); }), DefaultFixedHeaders());

  Headers h{{"x-request-project", "p1"}};
  auto user = reader.FindUserById(ctx_, h, "u1");
  ASSERT_TRUE(user.ok()) << user.error().message();
  EXPECT_EQ((*user)["id"], "u1");
  Headers w{{"x-request-project", "p1"}};
  // A withheld write still returns success to its caller. The result alone therefore cannot tell
  // whether it was sent; the server's count and the observer's flag do that below.
  auto written = reader.UpdateManyExt(ctx_, w, "orders", {{"_id", "o1"}}, {{"status", "x"}});
  ASSERT_TRUE(written.ok()) << written.error().message();
  Headers d{{"x-request-project", "p1"}};
  ASSERT_TRUE(reader.DelExtById(ctx_, d, "orders", "o1").ok());

  ASSERT_EQ(server_.count(), 1u);  // the GET only
  EXPECT_EQ(server_.last().method, "GET");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].sent);
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[1].method, Method::kPatch);
  EXPECT_FALSE(seen[1].sent);
  EXPECT_EQ(seen[1].authorization, "Bearer tok-p1");
  EXPECT_EQ(seen[1].body, R"({"status":"x"})");
  // The query is compared after decoding, so this check does not depend on how the URL escapes it;
  // OperationPaths covers the escaping.
  EXPECT_EQ(DecodeQuery(seen[1].url).at("query"), R"({"_id":"o1"})");
  EXPECT_EQ(seen[2].method, Method::kDelete);
  EXPECT_FALSE(seen[2].sent);
}

TEST_F(ClientTest, ProjectHeaderChoosesToken) {
  Headers h{{"x-request-project", "p1"}};
  ASSERT_TRUE(client_->FindModelById(ctx_, h, "m1").ok());
  EXPECT_EQ(server_.last().Header("Authorization"), "Bearer tok-p1");
  EXPECT_EQ(server_.last().Header("x-request-project"), "p1");

  // An empty project is used as it is (and has no token here).
  Headers empty{{"x-request-project", ""}};
  auto r = client_->FindModelById(ctx_, empty, "m1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "redis: nil: 项目[]的token(Redis哈希authToken)不存在");
  // The count is still 1 from the first call: a failed token lookup ends the operation before any
  // request goes out.
  EXPECT_EQ(server_.count(), 1u);
}

TEST_F(ClientTest, StatusMapping) {
  // Of the statuses tried, 200, 201 and 204 succeed; 205 fails although it is a 2xx. A successful
  // body is decoded only when its type is JSON, with or without a charset, so "plain" as
  // text/plain yields null. A failure's text is the body with the blanks around it trimmed: "  not
  // found \n" becomes "not found".
  struct Case {
    int status;
    std::string body, content_type;
    bool ok;
    std::string want;  // error text, or the JSON text of the decoded answer
  } cases[] = {
      {204, "", "application/json", true, "null"},
      {200, R"({"a":1})", "application/json; charset=utf-8", true, R"({"a":1})"},
      {201, "[1,2]", "application/json", true, "[1,2]"},
      {200, "plain", "text/plain", true, "null"},
      {200, "not json", "application/json", false, ""},
      {205, "ok", "text/plain", false, "ok"},
      // An empty answer names its status: a failure message must not end in nothing.
      {500, "   \n ", "text/plain", false, "请求状态:500,响应为空"},
      {404, "  not found \n", "text/plain", false, "not found"},
      {302, "moved", "text/plain", false, "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Respond(c.status, c.body, c.content_type);
    Headers h;
    auto r = client_->FindEventById(ctx_, h, "e1");
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? json::Dump(*r) : r.error().message());
    // An empty want in a failing case means that only the failure is checked. The body "not json"
    // uses this, since its error text comes from the parser.
    if (c.ok) {
      EXPECT_EQ(json::Dump(*r), c.want);
    } else if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(ClientTest, RefusedAnswersCarryACodeAndABoundedText) {
  // The code tells callers what kind of failure it was: 404 is kept apart from the other refusals,
  // 5xx means the service is unavailable, and a redirect, which is neither, is reported as
  // internal.
  struct Case {
    int status;
    ErrorCode code;
  } cases[] = {
      {400, ErrorCode::kInvalidArgument}, {403, ErrorCode::kInvalidArgument},
      {404, ErrorCode::kNotFound},        {500, ErrorCode::kUnavailable},
      {503, ErrorCode::kUnavailable},     {302, ErrorCode::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Respond(c.status, "refused", "text/plain");
    Headers h;
    auto r = client_->FindEventById(ctx_, h, "e1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
  }
  // A huge answer is quoted by its start only, with the bytes left out counted.
  const std::string huge(5 << 20, 'x');
  server_.Respond(500, huge, "text/plain");
  Headers h;
  auto r = client_->FindEventById(ctx_, h, "e1");
  ASSERT_FALSE(r.ok());
  // The body has 5 << 20 = 5242880 bytes, so the count in the message must be 5242880 less
  // kQuotedBodyLimit. Both parts are worked out from the constant and stay right if it changes.
  EXPECT_EQ(r.error().message(), std::string(kQuotedBodyLimit, 'x') + "...(" +
                                     std::to_string(huge.size() - kQuotedBodyLimit) +
                                     " bytes left out)");
}

TEST_F(ClientTest, RespOperationsReturnAnyStatus) {
  server_.Respond(503, " busy ", "text/plain");
  Headers h;
  // PostResp takes a full URL instead of a service and a path, so the caller builds it first. The
  // fixture's client has a host configured, which points the URL at the test server.
  auto url = client_->ServiceURL(Service::kCore, "core/user", {});
  ASSERT_TRUE(url.ok());
  auto r = client_->PostResp(ctx_, *url, h, json::Value{{"x", 1}});
  // Here a 503 is a result and not an error, and its body keeps the blanks around it. The
  // operations that decode JSON would turn the same answer into a failure with trimmed text.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, " busy ");
  EXPECT_EQ(server_.last().body, R"({"x":1})");
}

// Each operation, the request it must make.
TEST_F(ClientTest, OperationPaths) {
  using Op = std::function<Status(Client&, Headers&)>;
  // The operations return results of different types. This reduces each to a Status, so that one
  // table can hold them all.
  auto st = [](auto&& r) { return r.ok() ? Status::Ok() : Status(r.error()); };
  const json::Value data = {{"k", "v"}};
  // The target is the path and query exactly as they arrived, escapes included. Comparing it
  // undecoded is what shows that an id or a table name cannot change the route.
  struct Case {
    std::string name;
    Op op;
    std::string method, target, body;
  } cases[] = {
      {"FindNodeById", [&](Client& c, Headers& h) { return st(c.FindNodeById(ctx_, h, "a7")); },
       "GET", "/core/node/_id/a7", ""},
      {"DelNodeById", [&](Client& c, Headers& h) { return st(c.DelNodeById(ctx_, h, "a7")); },
       "DELETE", "/core/node/a7", ""},
      {"FindTagsById", [&](Client& c, Headers& h) { return st(c.FindTagsById(ctx_, h, "a7")); },
       "GET", "/core/node/tag/a7", ""},
      {"FindWarnById",
       [&](Client& c, Headers& h) { return st(c.FindWarnById(ctx_, h, "w1", false)); }, "GET",
       "/warning/warning/w1?archive=false", ""},
      {"FindWarnQuery",
       [&](Client& c, Headers& h) {
         // An empty object is still sent, as %7B%7D, and the archive flag is written out as true
         // or false instead of being left out when false.
         return st(c.FindWarnQuery(ctx_, h, true, json::Value::object()));
       },
       "GET", "/warning/warning?archive=true&query=%7B%7D", ""},
      {"UpdateWarnById",
       [&](Client& c, Headers& h) { return st(c.UpdateWarnById(ctx_, h, "w1", true, data)); },
       "PATCH", "/warning/warning/w1?archive=true", R"({"k":"v"})"},
      {"SaveWarn", [&](Client& c, Headers& h) { return st(c.SaveWarn(ctx_, h, data, false)); },
       "POST", "/warning/warning?archive=false", R"({"k":"v"})"},
      {"UpdateSettingById",
       [&](Client& c, Headers& h) { return st(c.UpdateSettingById(ctx_, h, data)); }, "PATCH",
       "/core/setting", R"({"k":"v"})"},
      {"ReplaceSettingById",
       [&](Client& c, Headers& h) { return st(c.ReplaceSettingById(ctx_, h, data)); }, "PUT",
       "/core/setting", R"({"k":"v"})"},
      {"UpdateManyExt null query",
       [&](Client& c, Headers& h) {
         // A null query is sent as the text "null"; the parameter is not dropped.
         return st(c.UpdateManyExt(ctx_, h, "line_a", json::Value(), data));
       },
       "PATCH", "/ext/ext/many/line_a?query=null", R"({"k":"v"})"},
      {"UpdateManyExt $in",
       [&](Client& c, Headers& h) {
         // The inner braces around "a1" make a one-element array, so the query reads
         // {"_id":{"$in":["a1"]}}, and its brackets appear in the target as %5B and %5D.
         json::Value q = {{"_id", {{"$in", {"a1"}}}}};
         return st(c.UpdateManyExt(ctx_, h, "line_a", q, {{"$inc", {{"n", 1}}}}));
       },
       "PATCH", "/ext/ext/many/line_a?query=%7B%22_id%22%3A%7B%22%24in%22%3A%5B%22a1%22%5D%7D%7D",
       R"({"$inc":{"n":1}})"},
      {"table name with a blank",
       [&](Client& c, Headers& h) {
         // In a path a blank becomes %20. In a query it becomes a plus sign, as the FindExtQuery
         // case shows with "a b" sent as a+b.
         return st(c.UpdateManyExt(ctx_, h, "line a", json::Value(), data));
       },
       "PATCH", "/ext/ext/many/line%20a?query=null", R"({"k":"v"})"},
      {"table name that climbs",
       [&](Client& c, Headers& h) {
         // The slashes in the name are escaped to %2F, so the whole name stays one path segment
         // under ext/ext/many and the request cannot reach core/user. An id of ".." has no slash
         // to escape, so in the next case its dots are escaped instead.
         return st(c.UpdateManyExt(ctx_, h, "../../core/user", json::Value(), data));
       },
       "PATCH", "/ext/ext/many/..%2F..%2Fcore%2Fuser?query=null", R"({"k":"v"})"},
      {"dot-dot id", [&](Client& c, Headers& h) { return st(c.DelExtById(ctx_, h, "t", "..")); },
       "DELETE", "/ext/ext/t/%2E%2E", ""},
      {"id with query characters",
       [&](Client& c, Headers& h) { return st(c.FindUserById(ctx_, h, "u?x=1#f")); }, "GET",
       "/core/user/u%3Fx=1%23f", ""},
      {"FindExtQuery blank in query",
       [&](Client& c, Headers& h) {
         return st(c.FindExtQuery(ctx_, h, "t", {{"name", "a b"}}));
       },
       "GET", "/ext/ext/t?query=%7B%22name%22%3A%22a+b%22%7D", ""},
      {"FindExtById", [&](Client& c, Headers& h) { return st(c.FindExtById(ctx_, h, "t", "r1")); },
       "GET", "/ext/ext/t/r1", ""},
      {"SaveManyExt",
       [&](Client& c, Headers& h) { return st(c.SaveManyExt(ctx_, h, "t", json::Value::array())); },
       "POST", "/ext/ext/t/many", "[]"},
      {"ReplaceExtById",
       [&](Client& c, Headers& h) { return st(c.ReplaceExtById(ctx_, h, "t", "r1", data)); }, "PUT",
       "/ext/ext/t/r1", R"({"k":"v"})"},
      {"DelExtAll non-text", [&](Client& c, Headers& h) { return st(c.DelExtAll(ctx_, h, 5)); },
       "DELETE", "/ext/ext/5", ""},
      {"DelManyExt",
       [&](Client& c, Headers& h) {
         return st(c.DelManyExt(ctx_, h, "t", {{"a", 1}}));
       },
       "DELETE", "/ext/ext/many/t?query=%7B%22a%22%3A1%7D", ""},
      {"FindTableById", [&](Client& c, Headers& h) { return st(c.FindTableById(ctx_, h, "t1")); },
       "GET", "/ext/table/t1", ""},
      {"FindDepartmentById",
       [&](Client& c, Headers& h) { return st(c.FindDepartmentById(ctx_, h, "d1")); }, "GET",
       "/core/department/d1", ""},
      {"SaveHandler", [&](Client& c, Headers& h) { return st(c.SaveHandler(ctx_, h, data)); },
       "POST", "/event/eventHandler", R"({"k":"v"})"},
      {"ReplaceSystemVariableById",
       [&](Client& c, Headers& h) { return st(c.ReplaceSystemVariableById(ctx_, h, "s", data)); },
       "PUT", "/core/systemVariable/s", R"({"k":"v"})"},
      {"FindFlowQuery",
       [&](Client& c, Headers& h) {
         return st(c.FindFlowQuery(ctx_, h, {{"b", 2}, {"a", "<"}}));
       },
       "GET", "/flow/flow?query=%7B%22a%22%3A%22%5Cu003c%22%2C%22b%22%3A2%7D", ""},
      {"FindGatewayByType",
       [&](Client& c, Headers& h) { return st(c.FindGatewayByType(ctx_, h, "modbus")); }, "GET",
       "/gateway/gateway/type/modbus", ""},
      {"GetLatest",
       [&](Client& c, Headers& h) {
         return st(c.GetLatest(ctx_, h, {{"id", 1}}));
       },
       "GET", "/core/data/latest?query=%7B%22id%22%3A1%7D", ""},
      {"PostQuery",
       [&](Client& c, Headers& h) {
         // Unlike GetLatest above, which puts its query in the URL, this one sends it as the JSON
         // body and leaves the target without a query.
         return st(c.PostQuery(ctx_, h, {{"id", 1}}));
       },
       "POST", "/core/data/query", R"({"id":1})"},
      {"ChangeCommand",
       [&](Client& c, Headers& h) { return st(c.ChangeCommand(ctx_, h, "d1", data)); }, "POST",
       "/driver/driver/d1/command", R"({"k":"v"})"},
      {"BatchCommand", [&](Client& c, Headers& h) { return st(c.BatchCommand(ctx_, h, data)); },
       "POST", "/driver/driver/batchRun", R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h{{"x-request-project", "p1"}};
    // The server's count runs on over the whole table, so each case compares against its own
    // start. A rise of exactly one also rules out a repeated or extra request.
    size_t before = server_.count();
    Status s = c.op(*client_, h);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_EQ(server_.count(), before + 1);
    RecordedRequest got = server_.last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(ClientTest, FindSystemVariableQuery) {
  server_.Respond(200,
                  R"([{"uid":"v1","type":"number","value":3.5},{"uid":"v2","value":{"a":[1]}}])");
  // Only the parts that are set are sent: the query has "filter" and "project", in lower case, and
  // nothing for the options left alone.
  query::QueryOption q;
  q.Filter = {{"uid", "v1"}};
  q.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  Headers h{{"x-request-project", "p1"}};
  auto r = client_->FindSystemVariableQuery(ctx_, h, q);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Uid, "v1");
  EXPECT_EQ((*r)[0].Type, "number");
  EXPECT_EQ(json::Dump((*r)[0].Value), "3.5");
  // A value keeps whatever JSON shape it arrives in, a number for v1 and an object for v2. The
  // second entry has no "type", and that does not fail the list.
  EXPECT_EQ(json::Dump((*r)[1].Value), R"({"a":[1]})");
  EXPECT_EQ(server_.last().path, "/core/systemVariable");
  EXPECT_EQ(server_.last().query,
            "query=%7B%22filter%22%3A%7B%22uid%22%3A%22v1%22%7D%2C%22project%22%3A%7B%22type%22%"
            "3A1%2C%22uid%22%3A1%2C%22value%22%3A1%7D%7D");

  // A single object is refused even though it would be a valid entry, because the answer must be a
  // list.
  server_.Respond(200, R"({"uid":"v1"})");
  Headers h2{{"x-request-project", "p1"}};
  EXPECT_FALSE(client_->FindSystemVariableQuery(ctx_, h2, q).ok());
}

TEST_F(ClientTest, DriverConfig) {
  server_.Respond(200, "raw: config\n", "text/plain");
  // Both headers are set by the caller so that the test can show them being replaced. This is the
  // reverse of FindUserById, which keeps the caller's Request-Type.
  Headers h{{"Request-Type", "caller"}, {"Content-Type", "text/x"}};
  auto r = client_->DriverConfig(ctx_, h, "drv", "svc");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The text comes back untouched, with its final line break, and is not parsed as JSON.
  EXPECT_EQ(*r, "raw: config\n");
  RecordedRequest got = server_.last();
  EXPECT_EQ(got.target, "/driver/driver/drv/svc/config");
  EXPECT_EQ(got.Header("Request-Type"), "service");  // the fixed headers win here
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-default");
  EXPECT_EQ(got.Header("x-request-project"), "default");

  // Of these statuses only 200 counts as success, so 201 and 204 fail too. The message names the
  // status and the trimmed body: 201 with " made \n" ends in "made", and 204 ends right after the
  // colon.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {{204, "", "请求状态:204,响应:"},
               {201, " made \n", "请求状态:201,响应:made"},
               {500, "boom", "请求状态:500,响应:boom"}};
  for (const auto& c : cases) {
    server_.Respond(c.status, c.body, "text/plain");
    Headers h2;
    auto f = client_->DriverConfig(ctx_, h2, "drv", "svc");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST_F(ClientTest, FindProjectQuery) {
  // Without "baseToken" nothing is sent and the call succeeds.
  Headers h;
  StatusResult r = client_->FindProjectQuery(ctx_, h, std::chrono::seconds(30), {{"a", 1}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.error.ok());
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(server_.count(), 0u);
  EXPECT_TRUE(h.empty());

  // The same client finds the token now, so its earlier miss was not remembered.
  SetToken("baseToken", "tok-base", kNow + 3600);
  server_.Respond(200, R"([{"id":"p1"}])");
  r = client_->FindProjectQuery(ctx_, h, std::chrono::seconds(30), {{"a", 1}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(json::Dump(r.result), R"([{"id":"p1"}])");
  RecordedRequest got = server_.last();
  EXPECT_EQ(got.target, "/spm/project?query=%7B%22a%22%3A1%7D");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-base");
  // This operation authorizes with the base token alone and adds neither a project nor the fixed
  // headers, which is why the caller's map ends up with a single entry.
  EXPECT_FALSE(got.HasHeader("x-request-project"));
  EXPECT_FALSE(got.HasHeader("Request-Type"));
  EXPECT_EQ(h.size(), 1u);  // only "Authorization" was added

  // A 201 is an error here, with the trimmed body as its text, while FindFlowTaskById accepts the
  // same status. The status is passed on either way.
  server_.Respond(201, " created ", "text/plain");
  r = client_->FindProjectQuery(ctx_, h, std::chrono::seconds(30), json::Value());
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.error.message(), "created");

  // The field now holds broken JSON. A new client is needed because client_ has already read the
  // good token and could answer from its cache.
  redis_->SetField("authToken", "baseToken", "[");
  auto fresh = MakeClient(server_.host(), 5);
  r = fresh->FindProjectQuery(ctx_, h, std::chrono::seconds(30), json::Value());
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.error.message(), StartsWith("token解析错误: "));

  // The same new client recovers once the token is repaired, so a failed parse is not kept either.
  // The status tells the two failures apart: 400 for a bad token, 500 for a request that got no
  // answer.
  SetToken("baseToken", "tok-base", kNow + 3600);
  server_.Stall();
  // The limit passed with the call, 150 ms, ends the wait well before the client's own 5 seconds.
  r = fresh->FindProjectQuery(ctx_, h, std::chrono::milliseconds(150), json::Value());
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.error.ok());
  server_.Release();
}

TEST_F(ClientTest, FindFlowTaskById) {
  server_.Respond(201, R"({"id":"f1"})");
  Headers h;
  // Here 201 is a success, and its body is decoded like that of a 200.
  StatusResult r = client_->FindFlowTaskById(ctx_, h, "f1");
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(json::Dump(r.result), R"({"id":"f1"})");
  EXPECT_EQ(server_.last().target, "/flow/flowTask/f1");
  EXPECT_EQ(server_.last().Header("Request-Type"), "service");

  server_.Respond(404, " gone ", "text/plain");
  r = client_->FindFlowTaskById(ctx_, h, "f1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error.message(), "gone");

  // There is no token for this project, so the 400 comes from the client itself and not from the
  // server.
  Headers unknown{{"x-request-project", "nobody"}};
  r = client_->FindFlowTaskById(ctx_, unknown, "f1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error.message(), "redis: nil: 项目[nobody]的token(Redis哈希authToken)不存在");

  // Expects nothing to listen on port 1, so connecting fails. This operation reports that as 400
  // too, where FindProjectQuery gives 500 for a request that times out.
  auto closed = MakeClient("127.0.0.1:1", 5);
  Headers h2;
  r = closed->FindFlowTaskById(ctx_, h2, "f1");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.error.ok());
}

TEST_F(ClientTest, DataSourceProxy) {
  server_.Respond(202, "accepted", "text/plain");
  Headers h;
  auto r = client_->DataSourceProxy(ctx_, h, "run", {{"sql", "x"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The answer is handed on with its own status and undecoded body, so 202 with plain text is a
  // success. A 400 is not passed through like this: it becomes an error with the trimmed text,
  // unlike in PostResp.
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "accepted");
  RecordedRequest got = server_.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/ds/p/run");
  EXPECT_EQ(got.body, R"({"sql":"x"})");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-default");

  server_.Respond(400, " bad input\n", "text/plain");
  Headers h2;
  auto f = client_->DataSourceProxy(ctx_, h2, "run", {{"sql", "x"}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "bad input");
}

TEST_F(ClientTest, TransportFailures) {
  auto closed = MakeClient("127.0.0.1:1", 5);
  Headers h;
  auto r = closed->FindUserById(ctx_, h, "u");
  ASSERT_FALSE(r.ok());
  // The message holds the full URL, so a failed connection can be traced to the host and the
  // operation.
  EXPECT_THAT(r.error().message(), HasSubstr("http://127.0.0.1:1/core/user/u"));
}

TEST_F(ClientTest, HeaderLineBreaksAreRefused) {
  // A token is stored under the malformed name so that its lookup succeeds. Without it the first
  // case would fail for want of a token and never reach the header check.
  SetToken("p\r\nX-Injected: 1", "tok-injected", kNow + 3600);
  struct Case {
    std::string name;
    Headers headers;
  } cases[] = {
      {"project with a line break", {{"x-request-project", "p\r\nX-Injected: 1"}}},
      {"caller value with a line break", {{"x-request-project", "p1"}, {"X-Note", "a\nb"}}},
      {"name with a colon", {{"x-request-project", "p1"}, {"X-A: b", "c"}}},
  };
  // Not const, because the client writes into the headers it is given.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_->FindUserById(ctx_, c.headers, "u");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("invalid header"));
  }
  EXPECT_EQ(server_.count(), 0u);
}

// The server holds every answer until the end of the test, so a request can only end through a
// timeout.
TEST_F(ClientTest, TimeoutFires) {
  server_.Stall();
  auto client = MakeClient(server_.host(), 1);
  Headers h;
  auto start = std::chrono::steady_clock::now();
  auto r = client->FindUserById(ctx_, h, "u");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("timeout"));
  // Makes sure the call really waited for its 1 second limit and did not fail early for another
  // reason. The bound is 900 ms to leave some room for timer precision.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  // The caller's deadline ends the request before the client's own timeout, which here is far
  // longer than the test waits.
  auto patient = MakeClient(server_.host(), 3600);
  Context short_ctx = ctx_.WithTimeout(std::chrono::milliseconds(200));
  Headers h2;
  r = patient->FindUserById(short_ctx, h2, "u");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("context deadline exceeded"));

  // An expired context sends nothing.
  size_t before = server_.count();
  Headers h3;
  // Uses short_ctx again: its 200 ms ran out in the call before, so it has expired by now.
  r = client_->FindUserById(short_ctx, h3, "u");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server_.count(), before);
  server_.Release();
}

TEST_F(ClientTest, ReusesConnections) {
  for (int i = 0; i < 5; ++i) {
    Headers h{{"x-request-project", "p1"}};
    ASSERT_TRUE(client_->FindUserById(ctx_, h, "u").ok());
  }
  // Collects the client's port as the server saw it. Each new connection would normally come from
  // another port, so one port for five requests means one connection was kept open.
  std::set<int> ports;
  for (const auto& r : server_.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ClientTest, ConcurrentProjects) {
  // 8 threads with 40 calls each make 320 requests over 4 projects. Each thread starts at a
  // different offset, so threads 0 and 4 both begin with c0 and several ask for the same uncached
  // token at about the same time.
  constexpr int kProjects = 4, kThreads = 8, kPerThread = 40;
  for (int p = 0; p < kProjects; ++p) {
    SetToken("c" + std::to_string(p), "tok-c" + std::to_string(p), kNow + 3600);
  }
  // Sends the received project and token back in the answer, so each thread can check its own
  // request. The server's last() would not do, as another thread may have sent a request in
  // between.
  server_.Respond([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json::Dump({{"project", req.get_header_value("x-request-project")},
                                {"auth", req.get_header_value("Authorization")}}),
                    "application/json");
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, since the loop goes on changing t. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string project = "c" + std::to_string((t + i) % kProjects);
        Headers h{{"x-request-project", project}};
        auto r = client_->UpdateManyExt(ctx_, h, "t", {{"_id", i}}, {{"$set", {{"n", t}}}});
        // Checks both the answer and the caller's map, so a token mixed up between projects shows
        // on either side. Mismatches are counted and tested after the join, because a fatal
        // assertion in a thread would only leave that thread's function.
        if (!r.ok() || (*r)["project"] != project || (*r)["auth"] != "Bearer tok-" + project ||
            h.at("Authorization") != "Bearer tok-" + project) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.count(), static_cast<size_t>(kThreads * kPerThread));
  // One store read per project: the cache is filled once under the lock.
  EXPECT_EQ(redis_->hget_calls(), kProjects);
}

}  // namespace
}  // namespace platform::api
