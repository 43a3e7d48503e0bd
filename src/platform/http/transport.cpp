/*
 * Turns parts of an HTTP request into text and orders header names, without sending anything or
 * keeping state between calls. Describe builds on MethodName, PercentEncode on IsUnreserved.
 */
#include "platform/http/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/text.h"

namespace platform::http {
namespace {

// The longest part of a URL quoted where a request is named: a URL can carry thousands of ids.
constexpr std::size_t kQuotedURLLimit = 1024;

bool IsUnreserved(unsigned char c) {
  // Explicit ranges keep the answer independent of the C locale, unlike std::isalnum.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can
    // hold.
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  // With a common prefix the shorter name sorts first; "ETag" and "etag" are unordered both ways,
  // so the map treats them as one key.
  return a.size() < b.size();
}

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
  }
  return "GET";
}

std::string Describe(const Request& request) {
  std::string method(MethodName(request.method));
  // Skipping the first letter needs a non-empty name, which MethodName guarantees.
  std::transform(method.begin() + 1, method.end(), method.begin() + 1,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return fmt::format("{} \"{}\"", method, QuoteBounded(request.url, kQuotedURLLimit));
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F, giving "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace platform::http
