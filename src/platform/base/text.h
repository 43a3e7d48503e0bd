#pragma once
// Text helpers shared by every module, so that none of them is written twice. They take and give
// std::string_view; the Abseil string functions behind them take their own string_view type
// (this Abseil is built without std::string_view), which these helpers convert for the callers.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// `text` with every occurrence of `from` (non-empty) replaced by `to`, left to right.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// `text` with ASCII letters in lower case.
std::string AsciiLower(std::string_view text);

// `text` with ASCII white space (" \t\n\v\f\r") removed from both ends.
std::string_view TrimSpace(std::string_view text);

// At most `limit` bytes of `text` for quoting inside a message: the text itself when it fits,
// else its start, cut before a UTF-8 sequence that would not fit whole, followed by
// "...(<n> bytes left out)". Messages that quote outside input (an answer body, a URL) stay
// bounded however large that input is.
std::string QuoteBounded(std::string_view text, std::size_t limit);

}  // namespace platform
