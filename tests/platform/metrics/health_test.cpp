#include "platform/metrics/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/json/json.h"
#include "platform/metrics/pinger.h"

namespace platform::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

Health::Check Passing() {
  return [] { return Status::Ok(); };
}
Health::Check Failing(std::string why) {
  return [why] { return Status(Error(why)); };
}

TEST(Health, AnswersNameEveryFailedCheck) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Health::Check>> checks;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no checks", {}, 200, R"({"status":"ok"})"},
      {"all pass", {{"redis", Passing()}, {"mongo", Passing()}}, 200, R"({"status":"ok"})"},
      {"one fails",
       {{"redis", Failing("dial tcp 127.0.0.1:6379: connection refused")}, {"mongo", Passing()}},
       503,
       R"({"failed":{"redis":"dial tcp 127.0.0.1:6379: connection refused"},"status":"failed"})"},
      {"two fail, quoted as JSON",
       {{"worker", Failing("the job worker is stopping")}, {"mongo", Failing("say \"no\"")}},
       503,
       R"({"failed":{"mongo":"say \"no\"","worker":"the job worker is stopping"},)"
       R"("status":"failed"})"},
      {"a later check of the same name replaces the first",
       {{"redis", Failing("down")}, {"redis", Passing()}},
       200,
       R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Health live, ready;
    for (const auto& [name, check] : c.checks) {
      live.SetLiveness(name, check);
      ready.SetReadiness(name, check);
    }
    for (const HealthReport& r : {live.Live(), ready.Ready()}) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
    // Liveness and readiness are separate sets.
    EXPECT_EQ(live.Ready().status, 200);
    EXPECT_EQ(ready.Live().status, 200);
  }
}

TEST(Health, LongReasonsAreCut) {
  Health h;
  h.SetReadiness("api", Failing(std::string(100000, 'x')));
  HealthReport r = h.Ready();
  EXPECT_EQ(r.status, 503);
  EXPECT_LT(r.body.size(), kMaxReason + 100);
  auto v = json::Decode(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_THAT((*v)["failed"]["api"].get<std::string>(), HasSubstr("bytes left out"));
}

TEST(ProbeReadiness, Table) {
  const Clock::time_point now = Clock::now();
  const auto limit = 2000ms;
  struct Case {
    const char* name;
    ProbeState state;
    std::string error;  // empty: ready
  };
  const Case cases[] = {
      {"never answered", {std::nullopt, {}, now - 10ms}, "no ping has answered yet"},
      {"answered", {Status::Ok(), now - 500ms, std::nullopt}, ""},
      {"answered, next ping under way", {Status::Ok(), now - 1500ms, now - 100ms}, ""},
      {"last ping failed",
       {Status(Error("redis: connection refused")), now - 1ms, std::nullopt},
       "redis: connection refused"},
      {"a ping hangs past the limit",
       {Status::Ok(), now - 9000ms, now - 3000ms},
       "no answer to a ping for 3000 ms"},
      {"a hanging ping outweighs an old failure",
       {Status(Error("down")), now - 9000ms, now - 2500ms},
       "no answer to a ping for 2500 ms"},
      {"no ping for too long (pinging stopped)",
       {Status::Ok(), now - 4000ms, std::nullopt},
       "no ping for 4000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ProbeReadiness(c.state, now, limit);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error);
  }
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds cap = 20s) {
  const auto until = Clock::now() + cap;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Real tasks: each probe on its own schedule, a failure seen at the next ping, a hanging ping
// seen once it has gone unanswered for two intervals while the other probe carries on.
TEST(Pinger, FollowsEachServerOnItsOwnTask) {
  std::atomic<bool> redis_up{true};
  std::atomic<int> redis_pings{0}, mongo_pings{0};
  std::mutex mu;
  std::condition_variable cv;
  bool hang = false;
  Pinger pinger({{"redis",
                  [&](const Context&) -> Status {
                    ++redis_pings;
                    return redis_up ? Status::Ok() : Status(Error("redis: connection refused"));
                  }},
                 {"mongo",
                  [&](const Context& ctx) -> Status {
                    ++mongo_pings;
                    std::unique_lock lock(mu);
                    // Bounded by the context, as a real ping is.
                    cv.wait_until(lock, *ctx.deadline(), [&] { return !hang; });
                    return hang ? Status(Error("mongo: context deadline exceeded")) : Status::Ok();
                  }}},
                100ms);
  EXPECT_EQ(pinger.Readiness("redis").message(), "no ping has answered yet");
  EXPECT_EQ(pinger.Readiness("nosuch").message(), "no probe named nosuch");
  pinger.Start();
  ASSERT_TRUE(WaitFor([&] { return pinger.Readiness("redis").ok(); }));
  ASSERT_TRUE(WaitFor([&] { return pinger.Readiness("mongo").ok(); }));
  // Pinged again and again, not once.
  ASSERT_TRUE(WaitFor([&] { return redis_pings >= 3 && mongo_pings >= 3; }));

  redis_up = false;
  ASSERT_TRUE(
      WaitFor([&] { return pinger.Readiness("redis").message() == "redis: connection refused"; }));
  redis_up = true;
  ASSERT_TRUE(WaitFor([&] { return pinger.Readiness("redis").ok(); }));

  {
    std::lock_guard lock(mu);
    hang = true;
  }
  ASSERT_TRUE(WaitFor([&] {
    std::string m = pinger.Readiness("mongo").message();
    return m.rfind("no answer to a ping for", 0) == 0 || m == "mongo: context deadline exceeded";
  }));
  const int redis_before = redis_pings;
  ASSERT_TRUE(WaitFor([&] { return redis_pings >= redis_before + 2; }))
      << "a hanging server holds up only its own pings";
  EXPECT_TRUE(pinger.Readiness("redis").ok());
  {
    std::lock_guard lock(mu);
    hang = false;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return pinger.Readiness("mongo").ok(); }));
  // Once stopped, an old answer does not keep the server ready.
  pinger.Stop();
  ASSERT_TRUE(
      WaitFor([&] { return pinger.Readiness("redis").message().rfind("no ping for", 0) == 0; }));
}

}  // namespace
}  // namespace platform::metrics
