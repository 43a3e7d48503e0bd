/*
 * Runs one command in a loop on the calling thread, sending first and checking the limits
 * afterwards, so even a spent context gets one attempt.
 */
#include "platform/flow/command.h"

#include <algorithm>
#include <thread>

namespace platform::flow {

bool RetriedCommandError(const Error& error) { return error.code() == ErrorCode::kUnavailable; }

Status SendUntilTaken(const Context& ctx, const std::function<Status()>& send,
                      const CommandRetry& policy, const RetryObserver& observe,
                      const PauseFunc& pause, const ResendUntil& resend_until) {
  // One generator per thread needs no lock and is seeded once.
  thread_local std::minstd_rand random(std::random_device{}());
  std::chrono::milliseconds base = policy.first_pause;
  while (true) {
    Status sent = send();
    if (sent.ok() || !RetriedCommandError(sent.error())) return sent;
    const double low = 1.0 - policy.jitter;
    const double high = 1.0 + policy.jitter;
    // The distribution requires ordered bounds, which a negative jitter would reverse. With base
    // 50 and jitter 0.3 the pause falls between 35 and 65 ms.
    std::uniform_real_distribution<double> factor(std::min(low, high), std::max(low, high));
    auto wait = std::chrono::milliseconds(
        static_cast<int64_t>(static_cast<double>(base.count()) * factor(random)));
    if (ctx.Done()) return sent;
    if (std::optional<std::chrono::milliseconds> left = ctx.Remaining(); left && wait >= *left) {
      return sent;
    }
    if (resend_until) {
      // Asked after the send because the attempt itself may move the limit, as FailJob's does.
      if (std::optional<Context::Clock::time_point> until = resend_until();
          until && Context::Clock::now() + wait >= *until) {
        return sent;
      }
    }
    if (observe) observe(sent.error(), wait);
    if (pause) {
      pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    // Doubles the unjittered base, so random factors don't compound: 50, 100, up to 1600, then
    // 2000.
    base = std::min(base * 2, policy.max_pause);
  }
}

}  // namespace platform::flow
