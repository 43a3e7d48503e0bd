// The object graph against the real servers of scripts/services.sh and the gateway stand-in.

#include "velmora/app/injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/flow/gate.h"
#include "platform/log/log.h"
#include "platform/redis/conn.h"
#include "support/server_process.h"
#include "support/service_env.h"
#include "support/wait.h"
#include "tools/devgateway/gateway.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::kWaitCap;
using velmora::testing::WaitUntil;
namespace json = platform::json;
namespace flow = platform::flow;
using flowtest::Gate;

std::pair<std::string, int64_t> HostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {addr.substr(0, colon), std::stoll(addr.substr(colon + 1))};
}

class Lines : public platform::log::Sink {
 public:
  platform::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return platform::Status::Ok();
  }
  std::size_t Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The real constructors, wrapped so that the order in which clean-ups run can be read back.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> closed;
  std::function<void()> before_first_close;  // runs once, before the first clean-up

  platform::CleanupFunc Wrap(const std::string& name, platform::CleanupFunc f) {
    if (!f) return f;
    return [this, name, f] {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu);
        hook = std::exchange(before_first_close, nullptr);
      }
      if (hook) hook();
      {
        std::lock_guard lock(mu);
        closed.push_back(name);
      }
      f();
    };
  }

  Constructors Make() {
    Constructors real, wrapped;
    wrapped.mongo = [this, real](const platform::config::Mongo& c) {
      auto r = real.mongo(c);
      r.cleanup = Wrap("mongo", r.cleanup);
      return r;
    };
    wrapped.redis = [this, real](const platform::config::Redis& c) {
      auto r = real.redis(c);
      r.cleanup = Wrap("redis", r.cleanup);
      return r;
    };
    wrapped.zeebe = [this, real](const platform::config::Zeebe& c) {
      auto r = real.zeebe(c);
      if (r.ok()) r->cleanup = Wrap("zeebe", r->cleanup);
      return r;
    };
    wrapped.mq = [this, real](const platform::config::MQ& m, const platform::config::MQTT& t,
                              const platform::config::RabbitMQ& a, platform::mq::LostHandler lost) {
      auto r = real.mq(m, t, a, std::move(lost));
      if (r.ok()) r->cleanup = Wrap("mq", r->cleanup);
      return r;
    };
    wrapped.metrics = [this, real](const platform::config::Metrics& c) {
      auto r = real.metrics(c);
      if (r.ok()) {
        r->cleanup = Wrap("metrics", r->cleanup);
        std::lock_guard lock(mu);
        metrics_address = r->server->address();
      }
      return r;
    };
    return wrapped;
  }
  std::string metrics_address;  // of the listener, once opened
};

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string mongo, redis, mqtt;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO", mongo);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", redis);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MQTT", mqtt);
    const char* user = std::getenv("VELMORA_TEST_MQTT_USER");
    const char* password = std::getenv("VELMORA_TEST_MQTT_PASSWORD");
    ASSERT_TRUE(gateway_.Serve("127.0.0.1:0").ok());

    cfg_.Mongo.Addr = mongo;
    cfg_.Mongo.DBName = "velmora_injector_test";
    cfg_.Redis.Addrs = {redis};
    cfg_.Zeebe.GatewayAddress = gateway_.address();
    cfg_.Zeebe.UsePlaintextConnection = true;
    auto [host, port] = HostPort(mqtt);
    cfg_.MQTT.Host = host;
    cfg_.MQTT.Port = port;
    cfg_.MQTT.Username = user ? user : "";
    cfg_.MQTT.Password = password ? password : "";

    log_ = std::make_shared<Lines>();
    plain_ = std::make_shared<Lines>();
    platform::log::SetSink(log_);
    platform::log::SetPlainSink(plain_);
  }
  void TearDown() override {
    platform::log::SetSink(platform::log::StderrSink());
    platform::log::SetPlainSink(nullptr);
    platform::log::SetLevel(platform::log::kInfo);
  }

  config::Config cfg_;
  devgateway::DevGateway gateway_;
  std::shared_ptr<Lines> log_, plain_;
};

// The pools that jobs use at once are sized for the jobs handled at once: a pool smaller than
// zeebe.concurrency (plus what the background tasks hold) would make jobs wait for each other's
// connections. A pool already large enough, or left at a default large enough, is left alone.
TEST(SizedForConcurrency, PoolsGrowWithTheJobsHandledAtOnce) {
  const int64_t redis_default = static_cast<int64_t>(platform::redis::DefaultPoolSize());
  struct Case {
    const char* name;
    int64_t concurrency, redis_pool;
    uint64_t mongo_pool;
    int64_t want_redis;
    uint64_t want_mongo;
  } cases[] = {
      {"defaults", 4, 0, 0, 0, 0},
      {"set pools large enough", 4, 12, 20, 12, 20},
      {"set pools too small", 64, 12, 20, 68, 68},
      {"defaults too small", 200, 0, 0, 204, 204},
      {"the Redis default just large enough", redis_default - 4, 0, 0, 0, 0},
      {"the Redis default one short", redis_default - 3, 0, 0, redis_default + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config in;
    in.Zeebe.Concurrency = c.concurrency;
    in.Redis.PoolSize = c.redis_pool;
    in.Mongo.PoolSize = c.mongo_pool;
    const config::Config out = SizedForConcurrency(in);
    EXPECT_EQ(out.Redis.PoolSize, c.want_redis);
    EXPECT_EQ(out.Mongo.PoolSize, c.want_mongo);
    EXPECT_EQ(out.Zeebe.Concurrency, c.concurrency);
  }
}

TEST_F(InjectorTest, BuildsTheGraphAndClosesItInReverse) {
  Recorder rec;
  auto built = BuildInjector(cfg_, rec.Make());
  ASSERT_TRUE(built.ok()) << built.error().message();
  const auto& bll = built->injector.VelmoraBll;
  ASSERT_TRUE(bll);
  ASSERT_TRUE(bll->VelmoraModel);
  EXPECT_TRUE(bll->VelmoraModel->DB);
  EXPECT_TRUE(bll->VelmoraModel->RedisDB);
  EXPECT_TRUE(bll->VelmoraModel->ZBClient);
  EXPECT_TRUE(bll->Mq);
  ASSERT_TRUE(bll->APIClient);
  // An API section without schema and timeout gets "http" and 60 seconds.
  EXPECT_EQ(bll->APIClient->config().Schema, "http");
  EXPECT_EQ(bll->APIClient->config().Timeout, 60);

  // The Redis client works now and fails once the graph is closed.
  Context ctx = Context::Background().WithTimeout(kWaitCap);
  EXPECT_TRUE(bll->VelmoraModel->RedisDB->Exists(ctx, {"velmora:injector"}).ok());
  EXPECT_TRUE(rec.closed.empty());
  built->cleanup();
  EXPECT_THAT(rec.closed, ElementsAre("mq", "zeebe", "redis", "mongo"));
  EXPECT_FALSE(bll->VelmoraModel->RedisDB->Exists(ctx, {"velmora:injector"}).ok());
  EXPECT_EQ(bll->VelmoraModel->ZBClient->Close().message(),
            "grpc: the client connection is closing");
}

// Each constructor that fails ends the build with its own error, after the clean-ups of what was
// built before it have run in reverse order.
TEST_F(InjectorTest, EachFailurePositionClosesWhatWasOpened) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> break_it;
    std::vector<std::string> closed;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"MongoDB unreachable",
       [](config::Config& c) {
         c.Mongo.Addr = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300";
       },
       {"mongo"},
       "Mongo客户端Ping错误"},
      {"Redis unreachable",
       [](config::Config& c) { c.Redis.Addrs = {"127.0.0.1:1"}; },
       {"redis", "mongo"},
       "Redis客户端Ping错误"},
      {"workflow client not creatable",
       [](config::Config& c) { c.Zeebe.GatewayAddress = ""; },
       {"redis", "mongo"},
       "创建流程引擎客户端错误: "},
      {"broker unreachable",
       [](config::Config& c) { c.MQTT.Port = 1; },
       {"zeebe", "redis", "mongo"},
       "创建MQTT客户端错误: "},
      {"unknown service among the API hosts",
       [](config::Config& c) {
         c.API.Hosts = {{"ext", "tables:9000"}, {"nosuch", "x:1"}};
       },
       {},
       "API.Hosts: unknown platform service nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = cfg_;
    c.break_it(cfg);
    Recorder rec;
    auto built = BuildInjector(cfg, rec.Make());
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().message(), HasSubstr(c.error));
    EXPECT_EQ(rec.closed, c.closed);
  }
}

// With a listener configured it opens before everything else and closes after everything else,
// also when a later constructor fails; its readiness follows the pings and the job worker.
TEST_F(InjectorTest, MetricsListenerOpensFirstAndClosesLast) {
  config::Config cfg = cfg_;
  cfg.Metrics.Addr = "127.0.0.1:0";
  cfg.Metrics.PingInterval = 1;

  {
    SCOPED_TRACE("Redis unreachable");
    config::Config broken = cfg;
    broken.Redis.Addrs = {"127.0.0.1:1"};
    Recorder rec;
    auto built = BuildInjector(broken, rec.Make());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(rec.closed, (std::vector<std::string>{"redis", "mongo", "metrics"}));
  }
  {
    SCOPED_TRACE("listener address taken");
    velmora::testing::ClosedPort taken;
    config::Config broken = cfg;
    broken.Metrics.Addr = taken.address();
    Recorder rec;
    auto built = BuildInjector(broken, rec.Make());
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().message(), HasSubstr("metrics listener on " + taken.address()));
    EXPECT_TRUE(rec.closed.empty()) << "nothing was opened before it";
  }

  Recorder rec;
  auto built = BuildInjector(cfg, rec.Make());
  ASSERT_TRUE(built.ok()) << built.error().message();
  std::shared_ptr<platform::metrics::Health> health = built->injector.Health;
  ASSERT_TRUE(health);
  // The pings of MongoDB and Redis answer; the worker is not running yet.
  // Each server is pinged on a task of its own: wait for both answers, not only the first.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string body = health->Ready().body;
    return body.find("mongo") == std::string::npos && body.find("redis") == std::string::npos;
  })) << health->Ready().body;
  platform::process::Service service = MakeService(built->injector, built->cleanup);
  auto ready = json::Decode(health->Ready().body);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(*ready, (json::Value{{"status", "failed"},
                                 {"failed", {{"worker", "the job worker has not started"}}}}));
  EXPECT_EQ(health->Live().status, 200);

  service.start();
  ASSERT_TRUE(WaitUntil([&] { return health->Ready().status == 200; })) << health->Ready().body;
  EXPECT_EQ(health->Live().status, 200);
  service.drain();
  EXPECT_THAT(health->Ready().body, HasSubstr("the job worker is stopping"));
  EXPECT_EQ(health->Live().status, 200) << "draining is no fault";
  const int port = static_cast<int>(HostPort(rec.metrics_address).second);
  EXPECT_TRUE(velmora::testing::PortAccepts(port)) << "the listener answers while the jobs drain";
  service.cleanup();
  EXPECT_THAT(rec.closed, ElementsAre("mq", "zeebe", "redis", "mongo", "metrics"));
  EXPECT_FALSE(velmora::testing::PortAccepts(port));
}

std::vector<devgateway::JobDraft> Jobs(int n) {
  std::vector<devgateway::JobDraft> jobs(n);
  for (int i = 0; i < n; ++i) {
    jobs[i].bpmnProcessId = "proc";
    jobs[i].elementId = "node";
    jobs[i].customHeaders = R"({"config":"{\"n\":1}"})";
    jobs[i].variables = R"({"#project":"p1","i":)" + std::to_string(i) + "}";
  }
  return jobs;
}

// A stop while 4 jobs are being handled: activation stops, the 4 complete, and only then are
// the connections closed, broker first and MongoDB last.
TEST_F(InjectorTest, StopWaitsForRunningJobsThenClosesInOrder) {
  platform::log::SetLevel(platform::log::kDebug);
  Recorder rec;
  std::atomic<std::size_t> completed_at_first_close{999};
  rec.before_first_close = [&] { completed_at_first_close = gateway_.Records("complete").size(); };
  auto built = BuildInjector(cfg_, rec.Make());
  ASSERT_TRUE(built.ok()) << built.error().message();
  Gate gate;
  std::atomic<int> calls{0};
  built->injector.VelmoraBll->update_override =
      [&](const Context& ctx, const flow::Job& job, const std::string& project,
          const json::Value& settings) -> Result<json::Value> {
    ++calls;
    // The job's own context: a deadline 60 seconds out when the job was taken up (less what a
    // busy machine spent before the handler ran).
    auto left = ctx.Remaining();
    EXPECT_TRUE(left && *left > 40s && *left <= 60s);
    EXPECT_EQ(project, "p1");
    EXPECT_EQ(settings, (json::Value{{"n", 1}}));
    gate.Enter();
    return json::Value{{"done", job.Key}};
  };
  platform::process::Service service = MakeService(built->injector, built->cleanup);
  gateway_.AddJobs(Jobs(6));
  service.start();
  ASSERT_TRUE(gate.WaitInside(4));

  velmora::testing::Notification stopping;
  std::thread stop([&] {
    stopping.Notify();
    service.drain();
    service.cleanup();
  });
  ASSERT_TRUE(stopping.WaitForNotification());
  EXPECT_TRUE(rec.closed.empty()) << "nothing is closed under running jobs";
  gate.Open();
  stop.join();

  // The 4 jobs ran when the stop came; a busy machine may let a handler take one of the 2 queued
  // jobs before the drain is in effect (the worker's own tests pin that moment down). Every job
  // that started completed before the first connection was closed, and none was started twice.
  const int started = calls.load();
  EXPECT_GE(started, 4);
  EXPECT_EQ(completed_at_first_close.load(), static_cast<std::size_t>(started));
  EXPECT_THAT(rec.closed, ElementsAre("mq", "zeebe", "redis", "mongo"));
  for (const auto& r : gateway_.Records("complete")) {
    EXPECT_EQ(r["status"], "OK");
    json::Value vars = *json::Decode(r["variables"].get<std::string>());
    EXPECT_EQ(vars["node"]["done"], r["jobKey"]);
  }
  // The per-job diagnostic lines went to the log at debug level.
  EXPECT_EQ(log_->Count("handleJob: {GatewayAddress:" + gateway_.address()),
            static_cast<std::size_t>(started));
  EXPECT_EQ(log_->Count("job: {Key:"), static_cast<std::size_t>(started));
  EXPECT_EQ(plain_->Count("job: {Key:"), 0u);
  // The jobs held but never started are left to the engine's job timeout.
  int activated = 0;
  for (const auto& job : gateway_.Jobs())
    activated += job.state == devgateway::JobState::kActivated;
  EXPECT_EQ(activated, 6 - started);
}

// Without a replacement, each job runs through the service's own lifecycle and node handler,
// which reads the table definition through the graph's Redis and MongoDB clients.
TEST_F(InjectorTest, JobsFlowThroughTheService) {
  auto service = BuildService(Context::Background(), cfg_);
  ASSERT_TRUE(service.ok()) << service.error().message();
  const std::string project =
      "velmora_injector_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto jobs = Jobs(2);
  jobs[0].variables = R"({"i":1})";  // no "#project"
  jobs[1].variables = json::Dump(json::Value{{"#project", project}});
  // A table MongoDB does not have and no record chosen: nothing to write, the job completes.
  jobs[1].customHeaders = R"({"config":"{\"table\":{\"id\":\"no-such-table\"}}"})";
  // One retry each, so that a failed job is not handed out again.
  for (auto& job : jobs) job.retries = 1;
  auto keys = gateway_.AddJobs(jobs);
  service->start();
  ASSERT_TRUE(gateway_.WaitRecords(
      [](const auto& r) {
        int done = 0;
        for (const auto& x : r) done += x["event"] == "fail" || x["event"] == "complete";
        return done == 2;
      },
      kWaitCap))
      << json::Dump(json::Value(gateway_.Records()));
  service->drain();
  service->cleanup();

  auto fails = gateway_.Records("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0]["jobKey"], keys[0]);
  EXPECT_EQ(fails[0]["errorMessage"], "未找到项目ID");
  EXPECT_EQ(fails[0]["retries"], 0);
  EXPECT_EQ(log_->Count("流程 [proc] 未找到项目ID"), 1u);
  auto done = gateway_.Records("complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["jobKey"], keys[1]);
  EXPECT_EQ(done[0]["variables"], "");  // nothing set: no variables sent back

  // The handler went through the table cache: the miss is now stored in Redis.
  auto redis = platform::redis::NewRedisDB(cfg_.Redis);
  ASSERT_TRUE(redis.status.ok()) << redis.status.message();
  auto cached = redis.client->HGet(Context::Background().WithTimeout(kWaitCap), project + "/table",
                                   "no-such-table");
  EXPECT_TRUE(cached.ok()) << cached.error().message();
  redis.cleanup();
}

}  // namespace
}  // namespace velmora::app
