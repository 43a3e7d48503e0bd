// The platform API stand-in against FerretDB and Redis, driven through the platform API client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/api/client.h"
#include "platform/mongo/client.h"
#include "platform/redis/redis.h"
#include "support/service_env.h"
#include "tools/devapi/server.h"

namespace devapi {
namespace {

using platform::CleanupFunc;
using platform::Context;
namespace api = platform::api;
namespace mongo = platform::mongo;
namespace redis = platform::redis;
using ::testing::HasSubstr;

// Checks the server from end to end: records are seeded straight into MongoDB, changed or read
// over HTTP through the platform client, then read back straight from MongoDB. The fixture shares
// its MongoDB and Redis connections with the server it starts in the test process, and the client
// gets the same Redis connection. One project name ties a test together: it is the database, the
// field of the token in Redis and the name of the record file. Tests call StartServer before they
// use the client, and TearDown drops what the project left. The command line test runs the binary
// as a child process instead.
class DevApiTest : public ::testing::Test {
 protected:
  // The service macros and ASSERT_* return from this function. The test body is then skipped but
  // TearDown still runs, so members are filled in one by one and TearDown checks each before using
  // it.
  void SetUp() override {
    std::string mongo_uri, redis_addr;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO", mongo_uri);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", redis_addr);
    platform::config::Mongo mcfg;
    mcfg.Addr = mongo_uri;
    auto m = mongo::NewMongoDB(mcfg);
    ASSERT_TRUE(m.status.ok()) << m.status.message();
    mongo_ = m.client;
    mongo_cleanup_ = m.cleanup;
    platform::config::Redis rcfg;
    rcfg.Addrs = {redis_addr};
    auto r = redis::NewRedisDB(rcfg);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    redis_ = r.client;
    redis_cleanup_ = r.cleanup;

    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart,
    // so no test sees another's database or token.
    project_ = "devapitest_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    StoreToken(project_, "tok-" + project_);
    record_file_ = ::testing::TempDir() + project_ + ".jsonl";
    // Tests count the lines of this file, so each one begins without it.
    std::remove(record_file_.c_str());
  }

  void TearDown() override {
    client_.reset();  // closes its kept-alive connections, so the server stops at once
    // The server goes before the database is dropped: a write arriving after the drop would create
    // the database anew. Both use the connections that are released last.
    if (server_) server_->Stop();
    if (mongo_) (void)mongo_->RunCommand(ctx_, project_, {{"dropDatabase", 1}});
    if (redis_) (void)redis_->HDel(ctx_, "authToken", {project_});
    if (redis_cleanup_) redis_cleanup_();
    if (mongo_cleanup_) mongo_cleanup_();
  }

  // Writing the same project again replaces its token, which is how a test rotates a token under a
  // running client.
  void StoreToken(const std::string& project, const std::string& access) {
    api::AuthToken t{"Bearer", 4'000'000'000, access};
    ASSERT_TRUE(
        redis_->HSet(ctx_, "authToken", {{project, platform::json::Dump(t.ToJSON())}}).ok());
  }

  // The client can only be made once Start has returned the port, since its address contains it.
  // With no_store the server answers updates without applying them.
  void StartServer(bool no_store = false) {
    Options o;
    o.mongo = mongo_;
    o.redis = redis_;
    o.record_file = record_file_;
    o.no_store = no_store;
    server_ = std::make_unique<Server>(o);
    auto port = server_->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    client_ = api::NewClient(platform::config::API{"", "127.0.0.1:" + std::to_string(*port), 5},
                             redis_, api::DefaultFixedHeaders());
  }

  // Goes to MongoDB directly and not through the server, so it neither needs a token nor adds to
  // the recorded requests.
  mongo::Collection Coll(const std::string& name) {
    return mongo::Collection(mongo_, project_, name);
  }

  // Takes the full collection name. Calls to UpdateManyExt leave out the prefix: "line_a" there is
  // "ext_line_a" here.
  void Seed(const std::string& coll, std::vector<json::Value> docs) {
    auto n = Coll(coll).InsertMany(ctx_, docs);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }

  // The records of a collection by id.
  std::map<std::string, json::Value> ReadBack(const std::string& coll) {
    // An id that is absent gives a null value when looked up with [], so a missing record shows up
    // as a failed comparison in the test.
    std::map<std::string, json::Value> out;
    auto docs = Coll(coll).Find(ctx_, json::Value::object());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a map.
    EXPECT_TRUE(docs.ok()) << docs.error().message();
    if (docs.ok()) {
      for (auto& d : *docs) out[d["_id"].get<std::string>()] = d;
    }
    return out;
  }

  // This header selects both the token and the database of a request.
  api::Headers Headers() { return api::Headers{{"x-request-project", project_}}; }

  Context ctx_ = Context::Background();
  std::shared_ptr<mongo::Client> mongo_;
  std::shared_ptr<redis::Client> redis_;
  CleanupFunc mongo_cleanup_, redis_cleanup_;
  std::string project_, record_file_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<api::Client> client_;
};

TEST_F(DevApiTest, ManyUpdateWithInFilter) {
  StartServer();
  // The record a2 is outside the filter and must keep its values; without it, an update that
  // ignored the filter would go unnoticed.
  Seed("ext_line_a", {{{"_id", "a1"}, {"n", 1}, {"name", "x"}},
                      {{"_id", "a2"}, {"n", 1}, {"name", "x"}},
                      {{"_id", "a3"}, {"n", 1}, {"name", "x"}}});
  json::Value filter = {{"_id", {{"$in", {"a1", "a3"}}}}};
  auto h = Headers();
  // A body of plain fields sets just those fields: n survives this call, so the $inc that follows
  // takes it from 1 to 3.5.
  auto r = client_->UpdateManyExt(ctx_, h, "line_a", filter, {{"name", "y"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["modifiedCount"], 2);
  r = client_->UpdateManyExt(ctx_, h, "line_a", filter, {{"$inc", {{"n", 2.5}}}});
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto got = ReadBack("ext_line_a");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["a1"]["name"], "y");
  EXPECT_EQ(got["a2"]["name"], "x");
  EXPECT_EQ(got["a3"]["name"], "y");
  EXPECT_DOUBLE_EQ(got["a1"]["n"].get<double>(), 3.5);
  EXPECT_DOUBLE_EQ(got["a2"]["n"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(got["a3"]["n"].get<double>(), 3.5);
}

TEST_F(DevApiTest, ManyUpdateWithTimeWindow) {
  StartServer();
  Seed("ext_orders", {{{"_id", "before"}, {"at", "2024-04-30 23:59:59"}, {"count", 5}},
                      {{"_id", "start"}, {"at", "2024-05-01 00:00:00"}, {"count", 5}},
                      {{"_id", "late"}, {"at", "2024-05-01 23:59:59"}, {"count", 5}},
                      {{"_id", "end"}, {"at", "2024-05-02 00:00:00"}, {"count", 5}}});
  // The window includes its start and excludes its end. The times are strings of fixed width with
  // leading zeros, so comparing them as text gives the order in time; "start" equals the lower
  // bound and is in, "end" equals the upper bound and is out.
  json::Value window = {{"at", {{"$gte", "2024-05-01 00:00:00"}, {"$lt", "2024-05-02 00:00:00"}}}};
  auto h = Headers();
  ASSERT_TRUE(client_->UpdateManyExt(ctx_, h, "orders", window, {{"state", "done"}}).ok());
  // The first update left "at" alone, so the same window matches the same two records again and
  // their count goes from 5 to 4.
  auto r = client_->UpdateManyExt(ctx_, h, "orders", window, {{"$inc", {{"count", -1.0}}}});
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto got = ReadBack("ext_orders");
  for (const auto& [id, changed] : std::map<std::string, bool>{
           {"before", false}, {"start", true}, {"late", true}, {"end", false}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(got[id].contains("state"), changed);
    if (changed) {
      EXPECT_EQ(got[id]["state"], "done");
    }
    EXPECT_DOUBLE_EQ(got[id]["count"].get<double>(), changed ? 4 : 5);
  }
}

TEST_F(DevApiTest, ReadsOfTheService) {
  StartServer();
  Seed("systemVariable", {{{"_id", "s1"},
                           {"uid", "v1"},
                           {"type", "number"},
                           {"value", 42},
                           {"secret", "not projected"}},
                          {{"_id", "s2"}, {"uid", "v2"}, {"type", "string"}, {"value", "x"}}});
  Seed("node", {{{"_id", "n1"}, {"name", "pump"}, {"attrs", {{"power", 7}}}}});
  Seed("user", {{{"_id", "u1"}, {"name", "ann"}}});
  Seed("model", {{{"_id", "m1"}, {"name", "motor"}}});
  Seed("department", {{{"_id", "d1"}, {"name", "ops"}}});

  platform::query::QueryOption q;
  q.Filter = {{"uid", "v1"}};
  q.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  auto h = Headers();
  auto vars = client_->FindSystemVariableQuery(ctx_, h, q);
  ASSERT_TRUE(vars.ok()) << vars.error().message();
  ASSERT_EQ(vars->size(), 1u);
  EXPECT_EQ((*vars)[0].Uid, "v1");
  EXPECT_EQ((*vars)[0].Value, 42);

  auto node = client_->FindNodeById(ctx_, h, "n1");
  ASSERT_TRUE(node.ok()) << node.error().message();
  // The record is stored with "_id" but comes back with "id".
  EXPECT_EQ((*node)["id"], "n1");
  EXPECT_EQ((*node)["attrs"]["power"], 7);
  auto user = client_->FindUserById(ctx_, h, "u1");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ((*user)["name"], "ann");
  auto model = client_->FindModelById(ctx_, h, "m1");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ((*model)["name"], "motor");
  auto dep = client_->FindDepartmentById(ctx_, h, "d1");
  ASSERT_TRUE(dep.ok());
  EXPECT_EQ((*dep)["name"], "ops");

  auto missing = client_->FindUserById(ctx_, h, "nobody");
  // An unknown id is reported as an error, not as an empty record.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "not found");
  // The node route is /_id/: a plain id path finds nothing in "node" by that rule.
  auto wrong = client_->DelNodeById(ctx_, h, "n1");
  EXPECT_FALSE(wrong.ok());
}

TEST_F(DevApiTest, RefusesStaleTokenAndRecords) {
  StartServer();
  Seed("ext_t", {{{"_id", "r1"}, {"v", 1}}});
  auto h = Headers();
  // This call has to come before the rotation: it makes the client cache the first token.
  // Otherwise the client would pick up the new token and the next update would be accepted.
  ASSERT_TRUE(client_->UpdateManyExt(ctx_, h, "t", {{"_id", "r1"}}, {{"v", 2}}).ok());

  // The client keeps its cached token; the platform has moved on.
  StoreToken(project_, "rotated");
  auto h2 = Headers();
  auto r = client_->UpdateManyExt(ctx_, h2, "t", {{"_id", "r1"}}, {{"v", 3}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "token invalid");
  // Still 2 and not 3: the refused update never reached the store.
  EXPECT_EQ(ReadBack("ext_t")["r1"]["v"], 2);

  std::ifstream in(record_file_);
  std::vector<json::Value> lines;
  for (std::string line; std::getline(in, line);) {
    auto v = json::Decode(line);
    ASSERT_TRUE(v.ok()) << line;
    lines.push_back(*v);
  }
  // Refused requests are recorded as well, so there is one line for the accepted update and one
  // for the refused one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "PATCH");
  EXPECT_EQ(lines[0]["path"], "/ext/ext/many/t");
  // The filter travels as compact JSON in the query string, while the changes travel in the body.
  EXPECT_EQ(lines[0]["query"]["query"], R"({"_id":"r1"})");
  EXPECT_EQ(lines[0]["body"], json::Value({{"v", 2}}));
  EXPECT_EQ(lines[0]["auth"], "ok");
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["headers"]["Request-Type"], "service");
  // The recorded headers leave out the one that carries the token; the "auth" field gives the
  // outcome of the check instead.
  EXPECT_FALSE(lines[0]["headers"].contains("Authorization"));
  EXPECT_EQ(lines[1]["auth"], "invalid");
  EXPECT_EQ(lines[1]["status"], 401);
  EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(DevApiTest, ScheduledFaultsAndDelay) {
  StartServer();
  httplib::Client control("127.0.0.1", server_->port());
  // The fault is used up after two matching requests. The client trims the body, so " busy \n"
  // arrives as the message "busy".
  auto res = control.Post("/_devapi/faults",
                          R"({"count":2,"status":503,"body":" busy \n","path":"/ext/ext/many/"})",
                          "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);

  auto h = Headers();
  // A read does not match the fault's path.
  EXPECT_FALSE(client_->FindUserById(ctx_, h, "x").ok());  // 404 from the store
  // Both rounds must fail, which also shows that the read above did not use up one of the two
  // faults.
  for (int i = 0; i < 2; ++i) {
    auto r = client_->UpdateManyExt(ctx_, h, "t", json::Value(), {{"v", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "busy");
  }
  // The faults are spent, so the third update goes through. Matching no record is not an error.
  EXPECT_TRUE(client_->UpdateManyExt(ctx_, h, "t", json::Value(), {{"v", 1}}).ok());

  ASSERT_TRUE(control.Post("/_devapi/delay", R"({"ms":1500})", "application/json"));
  // The deadline of 300 ms lies well inside the delay of 1500 ms, so the context ends the call
  // before the answer comes.
  auto slow = platform::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto r = client_->UpdateManyExt(slow, h, "t", json::Value(), {{"v", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("context deadline exceeded"));
  ASSERT_TRUE(control.Post("/_devapi/delay", R"({"ms":0})", "application/json"));

  auto bad = control.Post("/_devapi/faults", R"({"status":"x"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Bodies made while they are sent: an exact length of the given text repeated, and one without
// end that goes on for as long as the client reads.
TEST_F(DevApiTest, MadeBodiesOfAnySize) {
  StartServer();
  httplib::Client control("127.0.0.1", server_->port());
  // One request can schedule several faults, given as an array, each with its own path.
  auto res =
      control.Post("/_devapi/faults",
                   R"([{"count":1,"status":500,"body":"abc","bodyBytes":200001,"path":"/sized"},
                              {"count":1,"status":200,"endless":true,"path":"/endless"}])",
                   "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);

  // No project header or token is sent here: a scheduled fault answers before either matters.
  auto sized = control.Get("/sized");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->status, 500);
  ASSERT_EQ(sized->body.size(), 200001u);
  std::string expected;
  while (expected.size() < 200001) expected += "abc";
  // 200001 is 3 times 66667, so the loop already stops at the exact length; the cut matters only
  // for a length that is not a multiple of the text.
  expected.resize(200001);
  // Compared with == so that a failure does not print two bodies of 200001 bytes.
  EXPECT_TRUE(sized->body == expected) << "the made body differs from the repeated text";

  constexpr size_t kEnough = 8 << 20;  // more than one round of the filler
  size_t received = 0;
  bool only_filler = true;
  // The client ends the transfer; the stand-in stops making the body.
  control.Get("/endless", [&](const char* data, size_t n) {
    only_filler =
        only_filler && std::string_view(data, n).find_first_not_of('x') == std::string_view::npos;
    received += n;
    // Returning false cancels the transfer. Data comes in chunks, so the total can pass kEnough,
    // and the result of Get is ignored because a cancelled transfer counts as an error.
    return received < kEnough;
  });
  EXPECT_GE(received, kEnough);
  EXPECT_TRUE(only_filler);

  std::vector<json::Value> requests = server_->Requests();
  // Requests to the control paths are not listed, and a made body is noted by its size or kind
  // instead of its text.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["answer"], "(200001 bytes)");
  EXPECT_EQ(requests[1]["answer"], "(endless body)");

  auto bad = control.Post("/_devapi/faults", R"({"bodyBytes":-1})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(DevApiTest, NoStoreLeavesRecords) {
  StartServer(/*no_store=*/true);
  Seed("ext_t", {{{"_id", "r1"}, {"v", 1}}});
  auto h = Headers();
  ASSERT_TRUE(client_->UpdateManyExt(ctx_, h, "t", json::Value(), {{"v", 9}}).ok());
  // The update was answered as a success, yet the record keeps 1; the sent value 9 is found only
  // in the recorded request.
  EXPECT_EQ(ReadBack("ext_t")["r1"]["v"], 1);
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0]["body"], json::Value({{"v", 9}}));
}

TEST_F(DevApiTest, RejectsBadUpdates) {
  StartServer();
  struct Case {
    json::Value body;
    std::string want;
  } cases[] = {
      {json::Value::object(), "body: not an object with changes"},
      {{{"$inc", {{"n", 1}}}, {"name", "x"}}, "body: operators mixed with fields"},
      {json::Value::array(), "body: not an object with changes"},
  };
  // An empty object and an array both count as having no changes, and operators may not stand
  // beside plain fields. The client passes the server's message on unchanged.
  for (const auto& c : cases) {
    auto h = Headers();
    auto r = client_->UpdateManyExt(ctx_, h, "t", json::Value(), c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Jobs of two projects increment one record each at the same time on one client: no update
// is lost and every request carries its own project's token.
TEST_F(DevApiTest, ConcurrentIncrementsOfTwoProjects) {
  StartServer();
  // TearDown knows only project_, so this test removes the second project's database and token
  // itself at its end.
  std::string other = project_ + "_b";
  StoreToken(other, "tok-" + other);
  Seed("ext_t", {{{"_id", "r"}, {"n", 0}}});
  auto other_coll = mongo::Collection(mongo_, other, "ext_t");
  ASSERT_TRUE(other_coll.InsertOne(ctx_, {{"_id", "r"}, {"n", 0}}).ok());

  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads work for one project and odd ones for the other, so two threads compete for
      // each record.
      std::string project = t % 2 == 0 ? project_ : other;
      for (int i = 0; i < kEach; ++i) {
        api::Headers h{{"x-request-project", project}};
        auto r = client_->UpdateManyExt(ctx_, h, "t", {{"_id", {{"$in", {"r"}}}}},
                                        {{"$inc", {{"n", 1}}}});
        if (!r.ok()) ++failures;
      }
    });
  }
  // The threads use locals of this test by reference and must have ended before the results are
  // read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 / 2 threads times 25 increments is 50 for each project; a lost update would leave less, and
  // one sent to the wrong project would upset both totals.
  EXPECT_EQ(ReadBack("ext_t")["r"]["n"], kThreads / 2 * kEach);
  auto b = other_coll.FindOne(ctx_, {{"_id", "r"}});
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)["n"], kThreads / 2 * kEach);
  // The two projects have different tokens, so a request sent with the other project's token would
  // not be "ok".
  for (const auto& req : server_->Requests()) EXPECT_EQ(req["auth"], "ok");
  (void)mongo_->RunCommand(ctx_, other, {{"dropDatabase", 1}});
  (void)redis_->HDel(ctx_, "authToken", {other});
}

// The command itself: free port printed, a fault from the command line, recording, SIGTERM.
TEST_F(DevApiTest, CommandLine) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Not null here: SetUp ends the test early when either variable is missing.
  std::string mongo_uri = std::getenv("VELMORA_TEST_MONGO");
  std::string redis_addr = std::getenv("VELMORA_TEST_REDIS");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(DEVAPI_BIN, DEVAPI_BIN, "--port", "0", "--mongo", mongo_uri.c_str(), "--redis",
          redis_addr.c_str(), "--record", record_file_.c_str(), "--fail-count", "1",
          "--fail-status", "502", "--fail-body", "gateway down", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the rest of the tests or
    // the exit handlers copied from the parent.
    _exit(127);
  }
  // The parent must close its copy of the write end, or the read below would never see the end of
  // the pipe if the child died without printing a line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  auto ready = json::Decode(line);
  ASSERT_TRUE(ready.ok()) << "first line: " << line;
  std::string addr = (*ready)["api"].get<std::string>();
  EXPECT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));

  auto client =
      api::NewClient(platform::config::API{"", addr, 5}, redis_, api::DefaultFixedHeaders());
  auto h = Headers();
  auto r = client->UpdateManyExt(ctx_, h, "t", json::Value(), {{"v", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "gateway down");
  EXPECT_TRUE(client->UpdateManyExt(ctx_, h, "t", json::Value(), {{"v", 1}}).ok());

  // Closes the kept-alive connections first, so that the server can stop at once on the signal.
  client.reset();
  kill(pid, SIGTERM);
  int status = 0;
  // Waiting for the exit also ensures that the record file is finished before its lines are
  // counted.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(record_file_);
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  // The request answered by the fault and the one that succeeded are both recorded.
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace devapi
