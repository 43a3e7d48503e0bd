#include "platform/config/mask.h"

#include <cctype>
#include <string>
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
  std::string out =
      begin == std::string_view::npos
          ? std::string(addr)
          : std::string(addr.substr(0, begin)) + std::string(kMask) + std::string(addr.substr(end));
  // Options of the query whose name ends in "password" (a key file's password of a MongoDB
  // connection string, say) are secrets too.
  const std::size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::size_t at = query + 1;
  while (at < out.size()) {
    std::size_t next = out.find('&', at);
    if (next == std::string::npos) next = out.size();
    const std::size_t eq = out.find('=', at);
    if (eq != std::string::npos && eq < next) {
      std::string name = out.substr(at, eq - at);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.size() >= 8 && name.compare(name.size() - 8, 8, "password") == 0 && eq + 1 < next) {
        out.replace(eq + 1, next - eq - 1, kMask);
        next = eq + 1 + kMask.size();
      }
    }
    at = next + 1;
  }
  return out;
}

}  // namespace platform::config
