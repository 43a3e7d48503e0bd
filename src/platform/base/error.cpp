/*
 * Maps error codes to fixed names; the returned views point at string literals and so stay valid
 * throughout the run.
 */
#include "platform/base/error.h"

namespace platform {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInternal:
      return "internal";
    case ErrorCode::kNotFound:
      return "not found";
    case ErrorCode::kDeadlineExceeded:
      return "deadline exceeded";
    case ErrorCode::kCancelled:
      return "cancelled";
    case ErrorCode::kUnavailable:
      return "unavailable";
    case ErrorCode::kInvalidArgument:
      return "invalid argument";
    case ErrorCode::kFailedPrecondition:
      return "failed precondition";
  }
  // Reached only by a value that matches no enumerator.
  return "internal";
}

}  // namespace platform
