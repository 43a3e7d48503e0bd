#pragma once
// Context: an optional deadline, a cancellation flag and key-value entries, passed to every call
// made for one operation. Contexts are immutable; With... returns a new one sharing the parent.

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"

namespace platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty context: no deadline, no entries, never cancelled.
  static Context Background();

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithValue(std::string key, std::any value) const;
  // A context that is cancelled when `Cancel` is called on it or on any of its descendants' parent
  // chain (cancelling a parent cancels the children).
  Context WithCancel() const;

  // The earliest deadline of the chain, if any.
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (zero when passed); nullopt without a deadline.
  std::optional<std::chrono::milliseconds> Remaining() const;
  // True when the deadline has passed or the context was cancelled.
  bool Done() const;
  // "context deadline exceeded", "context canceled" or empty.
  std::string Err() const;
  // The error of a done context: "context deadline exceeded" (code kDeadlineExceeded) or
  // "context canceled" (kCancelled). An internal error when the context is not done.
  Error DoneError() const;
  // Cancels this context (only meaningful on a context made by WithCancel, or its descendants).
  void Cancel() const;

  // The entry under `key` nearest to this context, or nullptr.
  const std::any* Value(const std::string& key) const;

 private:
  struct Node;
  enum class State { kLive, kCancelled, kExpired };
  State state() const;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A write's reserve: the time a write request must have left on its context before it is sent.
// A write cut off by its context's deadline after it reached its peer may have been applied
// without the caller knowing, and is applied again when the operation is repeated; a write that
// starts with at least the time its peer may take (the request's own time-out) is never cut off
// sooner than that time-out would cut it. Reads need no reserve.
Context WithWriteReserve(const Context& ctx, std::chrono::milliseconds reserve);
// The reserve set on `ctx` (the nearest), or nullopt.
std::optional<std::chrono::milliseconds> WriteReserve(const Context& ctx);
// Ok when `ctx` has no reserve, no deadline, or at least the reserve left. Otherwise an error of
// code kFailedPrecondition: "剩余时间<n>毫秒,不足写入所需的<m>毫秒,未发送".
Status CheckWriteTime(const Context& ctx);

}  // namespace platform
