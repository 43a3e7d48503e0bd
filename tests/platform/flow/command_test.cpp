/*
 * Checks the retry loop of SendUntilTaken: which errors it repeats, how its pauses grow and when
 * it gives up. Each test passes a command that counts its attempts and a pause callback that
 * stands in for sleeping. The first two tests only record the pauses, so they finish at once; the
 * deadline test really sleeps, because there the context's time has to run down.
 */
#include "platform/flow/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace platform::flow {
namespace {

using namespace std::chrono_literals;

// Which refusals are sent again: only "not now" (a gateway out of reach, pushing back, or a lost
// answer), never a verdict about the job or the command.
TEST(CommandRetry, OnlyRefusalsForNowAreSentAgain) {
  struct Case {
    ErrorCode code;
    bool retried;
  } cases[] = {
      {ErrorCode::kUnavailable, true},       {ErrorCode::kNotFound, false},
      {ErrorCode::kDeadlineExceeded, false}, {ErrorCode::kCancelled, false},
      {ErrorCode::kInvalidArgument, false},  {ErrorCode::kInternal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ErrorCodeName(c.code)));
    EXPECT_EQ(RetriedCommandError(Error("x", c.code)), c.retried);
    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    Status s = SendUntilTaken(
        Context::Background().WithTimeout(60s),
        [&]() -> Status {
          ++attempts;
          return attempts <= 3 ? Status(Error("refused", c.code)) : Status::Ok();
        },
        {}, nullptr, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
    // The command refuses three times and then accepts: a retried code needs 4 attempts with 3
    // pauses between them, any other returns its first refusal.
    EXPECT_EQ(s.ok(), c.retried);
    EXPECT_EQ(attempts, c.retried ? 4 : 1);
    EXPECT_EQ(pauses.size(), c.retried ? 3u : 0u);
  }
}

TEST(CommandRetry, PausesGrowExponentiallyWithJitterUpToTheCap) {
  CommandRetry policy;
  policy.first_pause = 50ms;
  policy.max_pause = 400ms;
  policy.jitter = 0.3;
  std::vector<std::chrono::milliseconds> pauses;
  int attempts = 0;
  Status s = SendUntilTaken(
      Context::Background().WithTimeout(600s),
      [&]() -> Status { return ++attempts < 8 ? Status(UnavailableError("busy")) : Status::Ok(); },
      policy, nullptr, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(pauses.size(), 7u);
  // Doubling from 50 ms reaches the 400 ms cap at the fourth pause; the eighth attempt is
  // accepted, hence seven pauses.
  const int64_t bases[] = {50, 100, 200, 400, 400, 400, 400};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    // Jitter of 0.3 allows 35 to 65 ms around 50. It may also lift a capped pause above max_pause,
    // up to 520 ms.
    EXPECT_GE(pauses[i].count(), bases[i] * 7 / 10) << i;
    EXPECT_LE(pauses[i].count(), bases[i] * 13 / 10) << i;
  }
}

TEST(CommandRetry, StopsAtTheDeadlineWithTheLastRefusal) {
  // The pause sleeps for real; each one must fit in the time the context has left.
  Context ctx = Context::Background().WithTimeout(400ms);
  int attempts = 0;
  Status s = SendUntilTaken(
      ctx,
      [&]() -> Status {
        ++attempts;
        return UnavailableError("refused " + std::to_string(attempts));
      },
      {}, nullptr,
      [&](std::chrono::milliseconds d) {
        auto left = ctx.Remaining();
        // A failed ASSERT returns from this lambda only, so the retry loop would go on without
        // sleeping.
        ASSERT_TRUE(left.has_value());
        EXPECT_LT(d, *left) << "a pause that would end after the deadline";
        std::this_thread::sleep_for(d);
      });
  ASSERT_FALSE(s.ok());
  // Jitter and real sleeping make the exact count vary; the number in the message shows that the
  // last refusal is returned.
  EXPECT_GE(attempts, 2);
  EXPECT_EQ(s.message(), "refused " + std::to_string(attempts));

  // A context that is over gets one attempt and no pause.
  attempts = 0;
  Context done = Context::Background().WithCancel();
  done.Cancel();
  s = SendUntilTaken(
      done, [&]() -> Status { return ++attempts, Status(UnavailableError("refused")); }, {},
      nullptr, [](std::chrono::milliseconds) { ADD_FAILURE() << "paused after the end"; });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace platform::flow
