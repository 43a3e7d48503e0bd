#pragma once
// Sending a job's completion or failure until the engine takes it.
//
// The engine hands a job out again when no command about it arrives in time. A completion lost to
// a gateway that is out of reach or pushing back (UNAVAILABLE, RESOURCE_EXHAUSTED, a broken
// connection: all ErrorCode::kUnavailable) would therefore let the job's record change be applied
// a second time, and a lost failure would leave the job hanging until its job timeout. Such
// commands are sent again, with exponential back-off and jitter, until they are taken or the
// job's deadline passes. NOT_FOUND (the job timed out or was cancelled meanwhile) and every other
// answer are final.

#include <chrono>
#include <functional>
#include <optional>
#include <random>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::flow {

struct CommandRetry {
  // The first pause; each further pause doubles, up to max_pause.
  std::chrono::milliseconds first_pause{50};
  std::chrono::milliseconds max_pause{2000};
  // Each pause is drawn uniformly from [pause × (1 − jitter), pause × (1 + jitter)].
  double jitter = 0.3;
};

// Whether a command refused with `error` is sent again.
bool RetriedCommandError(const Error& error);

// Waits for a pause between attempts; tests replace it to run without real time.
using PauseFunc = std::function<void(std::chrono::milliseconds)>;
// Told before each pause: the refusal and the pause that follows.
using RetryObserver = std::function<void(const Error& refusal, std::chrono::milliseconds pause)>;

// The moment from which a command may no longer be sent (nullopt: no such moment); asked after
// each refused attempt.
using ResendUntil = std::function<std::optional<Context::Clock::time_point>()>;

// Calls `send` until it succeeds or fails with an error that is not retried, or until the next
// pause would end after the context's deadline (or the context is done) or at `resend_until`;
// then the last error is returned. A context without a deadline retries while not cancelled.
Status SendUntilTaken(const Context& ctx, const std::function<Status()>& send,
                      const CommandRetry& policy = {}, const RetryObserver& observe = nullptr,
                      const PauseFunc& pause = nullptr, const ResendUntil& resend_until = nullptr);

}  // namespace platform::flow
