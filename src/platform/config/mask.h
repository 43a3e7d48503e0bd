#pragma once
// Secrets in settings, and their mask in anything printed or logged.

#include <string>
#include <string_view>

namespace platform::config {

// What replaces a secret.
inline constexpr std::string_view kMask = "******";

// The password of a "scheme://user:password@host/..." address, empty when it has none. The
// password ends at the last "@" before the query, so one holding a raw "@" is taken whole.
std::string_view URLPassword(std::string_view addr);

// `addr` with its password (see URLPassword), and the value of every query option whose name ends
// in "password" (any case), replaced by kMask.
std::string MaskURLPassword(std::string_view addr);

}  // namespace platform::config
