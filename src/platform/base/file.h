#pragma once
// Reading whole files into memory, with a bound on what is read.

#include <cstddef>
#include <limits>
#include <string>

#include "platform/base/error.h"

namespace platform {

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// The whole content of the file at `path`. Reads at most `max_bytes` + 1 bytes, so a huge or
// endless file (a device, a pipe) costs no more memory than the bound. Errors: "open <path>:
// <reason>", "read <path>: <reason>", "<path> is larger than <max_bytes> bytes".
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = kNoSizeLimit);

// The same for a file open as `fd` (read from where it stands, left open), named `name` in the
// errors.
Result<std::string> ReadOpenFile(int fd, const std::string& name,
                                 std::size_t max_bytes = kNoSizeLimit);

}  // namespace platform
