/*
 * Escapes and joins text for URLs and forms, and reads queries and forms back. Path segments and
 * query components have separate rules: a segment keeps some punctuation and writes a blank as
 * %20, while a component writes it as "+". FillPath builds on the segment rule, EncodeForm on the
 * component rule, and DecodeQuery cuts out the query for DecodeForm to split and unescape.
 */
#include "platform/api/url.h"

#include <fmt/format.h>

namespace platform::api {
namespace {

// Spelled-out ASCII ranges do not depend on the locale, and bytes from 128 up fail them, so UTF-8
// text is escaped byte by byte.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool IsSegmentSafe(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // The high four bits come first: "/" is 0x2F and becomes "%2F".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // The dots of "v1.2" stay, while ".." becomes "%2E%2E". An empty segment stays empty.
  bool dots_only = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  for (unsigned char c : segment) {
    if (IsSegmentSafe(c) && !(dots_only && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> FillPath(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Only the pattern is scanned, so a "%s" inside an argument is never filled. A "%" not
    // followed by "s" is copied as it is.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      if (next >= args.size()) {
        return Errorf("path {} needs more than {} arguments", pattern, args.size());
      }
      out += EscapePathSegment(args[next++]);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  if (next != args.size()) {
    return Errorf("path {} takes {} arguments, not {}", pattern, next, args.size());
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // A literal "+" fails this test and becomes "%2B", which keeps it distinct from a blank.
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Each pair writes at least its "=", so an empty text here can only mean the first pair.
    if (!out.empty()) out.push_back('&');
    out += EscapeQueryComponent(name);
    out.push_back('=');
    out += EscapeQueryComponent(value);
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UnescapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a "+". Skipping the two digits means the result is not
      // decoded again: "%252B" yields "%2B".
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

QueryParams DecodeQuery(std::string_view url) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = url.substr(question + 1);
  return DecodeForm(query.substr(0, query.find('#')));
}

QueryParams DecodeForm(std::string_view rest) {
  QueryParams params;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Stray separators, as in "a=1&&b=2", add no entry with an empty name.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its name or value.
    // Only the first "=" splits: "a=2=3" gives "a" the value "2=3", and a bare "b" gets an empty
    // value.
    std::string name = UnescapeQueryComponent(pair.substr(0, eq));
    params[std::move(name)] =
        eq == std::string_view::npos ? std::string() : UnescapeQueryComponent(pair.substr(eq + 1));
  }
  return params;
}

}  // namespace platform::api
