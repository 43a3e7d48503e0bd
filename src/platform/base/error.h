#pragma once
// Errors as values. An Error carries the full message text (a layer that adds context puts its
// own words in front of the cause's text), a code that says what kind of failure it is, and,
// optionally, the error it wraps.
//
// Callers decide by the code, never by comparing texts: the texts are what reaches logs and
// failed jobs and stay as the messages of this service say. A wrapping error keeps the code of
// its cause unless it is given one of its own.
//
// Functions that produce a value and can fail return Result<T>; functions that only succeed or
// fail return Status.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// What kind of failure an error is. The names follow the canonical gRPC / Abseil status codes.
enum class ErrorCode {
  // A fault of our own or of a peer that does not fit another code. The default.
  kInternal,
  // What was asked for does not exist (a Redis key, a MongoDB document, a gateway job).
  kNotFound,
  // The operation's deadline passed before it ended (a socket time-out counts too).
  kDeadlineExceeded,
  // The operation was cancelled by its caller.
  kCancelled,
  // A dependency could not be reached or refused for now (connection refused or lost, a server
  // answering that it is overloaded or unavailable). Trying again later may succeed.
  kUnavailable,
  // The input is wrong (a setting, a variable, a document, an answer that does not decode).
  // Trying again with the same input fails the same way.
  kInvalidArgument,
  // The operation was not begun because what it needs is not there now (a write without the time
  // left to finish it, CheckWriteTime): nothing was done, and the same operation later may
  // succeed.
  kFailedPrecondition,
};

// "internal", "not found", "deadline exceeded", "cancelled", "unavailable", "invalid argument",
// "failed precondition".
std::string_view ErrorCodeName(ErrorCode code);

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kInternal)
      : message_(std::move(message)), code_(code) {}
  // Wraps `cause`, keeping its code.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        code_(cause.code()),
        cause_(std::make_shared<Error>(std::move(cause))) {}
  Error(std::string message, ErrorCode code, Error cause)
      : message_(std::move(message)),
        code_(code),
        cause_(std::make_shared<Error>(std::move(cause))) {}

  // The whole text, including the texts of the errors it wraps.
  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this error when it wraps nothing).
  const Error& root() const { return cause_ ? cause_->root() : *this; }

  // The same error with another code.
  Error WithCode(ErrorCode code) const& {
    Error e = *this;
    e.code_ = code;
    return e;
  }
  Error WithCode(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kInternal;
  std::shared_ptr<const Error> cause_;
};

// Builds an internal error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Builds an error of `code` from a fmt format string.
template <typename... Args>
Error Errorf(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), code);
}

// Builds an error whose text is the formatted context; `cause` is kept as its cause and gives its
// code. The format normally embeds cause.message() itself (e.g. "变量替换错误,{}"), as the
// messages of this service put the cause's text at a fixed place.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

inline Error NotFoundError(std::string message) {
  return Error(std::move(message), ErrorCode::kNotFound);
}
inline Error DeadlineExceededError(std::string message) {
  return Error(std::move(message), ErrorCode::kDeadlineExceeded);
}
inline Error CancelledError(std::string message) {
  return Error(std::move(message), ErrorCode::kCancelled);
}
inline Error UnavailableError(std::string message) {
  return Error(std::move(message), ErrorCode::kUnavailable);
}
inline Error InvalidArgumentError(std::string message) {
  return Error(std::move(message), ErrorCode::kInvalidArgument);
}
inline Error InternalError(std::string message) {
  return Error(std::move(message), ErrorCode::kInternal);
}

// True when what was asked for does not exist: a Redis key or field ("redis: nil"), a MongoDB
// document ("mongo: no documents in result"), a job the gateway no longer holds.
inline bool IsNotFound(const Error& e) { return e.code() == ErrorCode::kNotFound; }

// True when the error is of a kind that may pass by itself: a dependency that could not be
// reached, or an operation that ran out of time.
inline bool IsTransient(const Error& e) {
  return e.code() == ErrorCode::kUnavailable || e.code() == ErrorCode::kDeadlineExceeded;
}

// Success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error; only on a failed status.
  const Error& error() const { return *error_; }
  // The code; kInternal is never returned for an ok status, which has no code.
  std::optional<ErrorCode> code() const {
    return error_ ? std::optional<ErrorCode>(error_->code()) : std::nullopt;
  }
  // Message text, empty when ok.
  std::string message() const { return error_ ? error_->message() : std::string(); }

 private:
  std::optional<Error> error_;
};

// The error that stands in for a value where a caller built a Result from a successful Status.
inline Error OkStatusAsResultError() {
  return InternalError("internal error: a result was built from a successful status");
}

// A value of type T or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // From a failed status. A successful status carries no value: that is a fault of the caller,
  // kept as an internal error rather than undefined behaviour.
  Result(const Status& status)  // NOLINT
      : data_(std::in_place_index<1>, status.ok() ? OkStatusAsResultError() : status.error()) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(data_)); }
  const Error& error() const { return std::get<1>(data_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> data_;
};

// A callable that releases what a constructor opened. It logs its own failures, never throws.
using CleanupFunc = std::function<void()>;

}  // namespace platform
