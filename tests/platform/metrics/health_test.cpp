/*
 * Checks how health answers are built and how ping results turn into readiness. The first tests
 * register checks on a Health and compare status and JSON body. The ProbeReadiness table feeds
 * hand-made ping states and a fixed time to a plain function, so it needs no waiting. The Pinger
 * test runs two fake servers on real threads and steers them through shared flags, polling with
 * WaitUntil since the moment a ping lands is not fixed. Its steps build on each other: start,
 * fail, recover, hang, release, stop.
 */
#include "platform/metrics/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/json/json.h"
#include "platform/metrics/pinger.h"
#include "support/wait.h"

namespace platform::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using velmora::testing::WaitUntil;

Health::Check Passing() {
  return [] { return Status::Ok(); };
}
// The reason is captured by value, so the check can still return it after this call's argument is
// gone.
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
  // Bodies are compared as exact text, so key order matters: in the two-failure row worker is
  // registered before mongo, yet mongo comes first in the answer.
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
    // The same checks go into one object as liveness and into the other as readiness, so one row
    // tests both and each object's unused set stays empty.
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
  // The 100000-character reason must shrink to under kMaxReason + 100 bytes of body; the extra 100
  // leaves room for the JSON around it and the note about the cut.
  h.SetReadiness("api", Failing(std::string(100000, 'x')));
  HealthReport r = h.Ready();
  EXPECT_EQ(r.status, 503);
  EXPECT_LT(r.body.size(), kMaxReason + 100);
  // Decoding shows that the cut falls inside the reason and leaves the document valid JSON.
  auto v = json::Decode(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_THAT((*v)["failed"]["api"].get<std::string>(), HasSubstr("bytes left out"));
}

TEST(ProbeReadiness, Table) {
  // One time point serves every row, so the ages in the expected messages come out exact.
  const Clock::time_point now = Clock::now();
  const auto limit = 2000ms;
  // Negative, so it cannot be mistaken for a ping that began just now (0ms).
  constexpr auto kNone = -1ms;
  struct Case {
    const char* name;
    const char* last;  // the last answer's error; "" for a success, null for no answer yet
    std::chrono::milliseconds answered_ago;
    std::chrono::milliseconds pinging_for;  // kNone: no ping under way
    std::string error;                      // empty: ready
  };
  const Case cases[] = {
      {"never answered", nullptr, 0ms, 10ms, "no ping has answered yet"},
      {"answered", "", 500ms, kNone, ""},
      {"answered, next ping under way", "", 1500ms, 100ms, ""},
      {"last ping failed", "redis: connection refused", 1ms, kNone, "redis: connection refused"},
      {"a ping hangs past the limit", "", 9000ms, 3000ms, "no answer to a ping for 3000 ms"},
      {"a hanging ping outweighs an old failure", "down", 9000ms, 2500ms,
       "no answer to a ping for 2500 ms"},
      {"no ping for too long (pinging stopped)", "", 4000ms, kNone, "no ping for 4000 ms"},
  };
  // In the hanging row the ping began 3000 ms ago, past the 2000 ms limit, so the message gives
  // 3000 and not the 9000 ms since the last answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeState state;
    // A null leaves state.last unset, which differs from an empty string, stored as a success.
    if (c.last) state.last = *c.last ? Status(Error(c.last)) : Status::Ok();
    state.answered = now - c.answered_ago;
    if (c.pinging_for != kNone) state.pinging_since = now - c.pinging_for;
    Status s = ProbeReadiness(state, now, limit);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error);
  }
}

// Real tasks: each probe on its own schedule, a failure seen at the next ping, a hanging ping
// seen once it has gone unanswered for two intervals while the other probe carries on.
TEST(Pinger, FollowsEachServerOnItsOwnTask) {
  // Atomic because the ping callbacks and the test body use them from different threads; hang is a
  // plain bool and is guarded by mu instead.
  std::atomic<bool> redis_up{true};
  std::atomic<int> redis_pings{0}, mongo_pings{0};
  std::mutex mu;
  std::condition_variable cv;
  bool hang = false;
  // The callbacks refer to the locals above, so the pinger must be declared after them: it is then
  // destroyed first.
  Pinger pinger({{"redis",
                  [&](const Context&) -> Status {
                    ++redis_pings;
                    return redis_up ? Status::Ok() : Status(Error("redis: connection refused"));
                  }},
                 {"mongo",
                  [&](const Context& ctx) -> Status {
                    ++mongo_pings;
                    // The wait gives up mu while it sleeps, which lets the test change hang in the
                    // meantime. If hang is still set at the deadline, the ping reports an error.
                    std::unique_lock lock(mu);
                    // Bounded by the context, as a real ping is.
                    cv.wait_until(lock, *ctx.deadline(), [&] { return !hang; });
                    return hang ? Status(Error("mongo: context deadline exceeded")) : Status::Ok();
                  }}},
                100ms);
  // Before Start a known probe is unready for want of an answer, while an unknown name gets its
  // own message.
  EXPECT_EQ(pinger.Readiness("redis").message(), "no ping has answered yet");
  EXPECT_EQ(pinger.Readiness("nosuch").message(), "no probe named nosuch");
  pinger.Start();
  ASSERT_TRUE(WaitUntil([&] { return pinger.Readiness("redis").ok(); }));
  ASSERT_TRUE(WaitUntil([&] { return pinger.Readiness("mongo").ok(); }));
  // Pinged again and again, not once.
  ASSERT_TRUE(WaitUntil([&] { return redis_pings >= 3 && mongo_pings >= 3; }));

  redis_up = false;
  ASSERT_TRUE(WaitUntil(
      [&] { return pinger.Readiness("redis").message() == "redis: connection refused"; }));
  redis_up = true;
  ASSERT_TRUE(WaitUntil([&] { return pinger.Readiness("redis").ok(); }));

  {
    std::lock_guard lock(mu);
    hang = true;
  }
  // Either message may be seen, depending on whether the poll falls during the unanswered ping or
  // after its deadline turned it into an error. The rfind at position 0 is a prefix test, as the
  // milliseconds vary.
  ASSERT_TRUE(WaitUntil([&] {
    std::string m = pinger.Readiness("mongo").message();
    return m.rfind("no answer to a ping for", 0) == 0 || m == "mongo: context deadline exceeded";
  }));
  // Counting from here proves that the redis pings go on during the mongo hang, not merely that
  // they ran earlier.
  const int redis_before = redis_pings;
  ASSERT_TRUE(WaitUntil([&] { return redis_pings >= redis_before + 2; }))
      << "a hanging server holds up only its own pings";
  EXPECT_TRUE(WaitUntil([&] { return pinger.Readiness("redis").ok(); }))
      << pinger.Readiness("redis").message();
  {
    // Changed under mu, so a ping cannot check the flag, miss the change and then sleep through
    // the notification.
    std::lock_guard lock(mu);
    hang = false;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return pinger.Readiness("mongo").ok(); }));
  // Once stopped, an old answer does not keep the server ready.
  pinger.Stop();
  // The last redis answer was a success, so the message changes only once that answer has grown
  // too old; hence the polling.
  ASSERT_TRUE(
      WaitUntil([&] { return pinger.Readiness("redis").message().rfind("no ping for", 0) == 0; }));
}

}  // namespace
}  // namespace platform::metrics
