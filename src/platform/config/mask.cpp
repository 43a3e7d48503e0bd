#include "platform/config/mask.h"

#include <utility>

namespace platform::config {
namespace {

// Start and end of the password in `addr`, or npos for both.
std::pair<std::size_t, std::size_t> PasswordSpan(std::string_view addr) {
  constexpr auto npos = std::string_view::npos;
  auto scheme = addr.find("://");
  std::size_t start = scheme == npos ? 0 : scheme + 3;
  std::size_t end = addr.find('?', start);
  if (end == npos) end = addr.size();
  auto at = addr.rfind('@', end == 0 ? 0 : end - 1);
  if (at == npos || at < start) return {npos, npos};
  auto colon = addr.find(':', start);
  if (colon == npos || colon > at) return {npos, npos};
  return {colon + 1, at};
}

}  // namespace

std::string_view URLPassword(std::string_view addr) {
  auto [begin, end] = PasswordSpan(addr);
  if (begin == std::string_view::npos) return {};
  return addr.substr(begin, end - begin);
}

std::string MaskURLPassword(std::string_view addr) {
  auto [begin, end] = PasswordSpan(addr);
  if (begin == std::string_view::npos) return std::string(addr);
  return std::string(addr.substr(0, begin)) + std::string(kMask) + std::string(addr.substr(end));
}

}  // namespace platform::config
