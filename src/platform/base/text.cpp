/*
 * Wraps Abseil's ASCII and replacement functions for std::string_view callers, and shortens long
 * text for messages. TrimSpace gives a view into its argument, so the caller's buffer must outlive
 * the result.
 */
#include "platform/base/text.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_replace.h>
#include <fmt/format.h>

namespace platform {
namespace {

absl::string_view Absl(std::string_view s) { return absl::string_view(s.data(), s.size()); }
std::string_view Std(absl::string_view s) { return std::string_view(s.data(), s.size()); }

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return absl::StrReplaceAll(Absl(text), {{Absl(from), Absl(to)}});
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  absl::AsciiStrToLower(&out);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  return Std(absl::StripAsciiWhitespace(Absl(text)));
}

std::string QuoteBounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[keep] exists because text is longer than limit. With limit 4 and "abcé" (5 bytes),
  // text[4] is a continuation byte, so keep drops to 3 and 2 bytes are reported.
  std::size_t keep = limit;
  // Back up over continuation bytes (10xxxxxx) to the start of the sequence that was cut.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}...({} bytes left out)", text.substr(0, keep), text.size() - keep);
}

}  // namespace platform
