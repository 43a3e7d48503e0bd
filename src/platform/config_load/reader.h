#pragma once
// Parsing of configuration files into one generic tree: a JSON object whose keys are lower case
// (so that keys match without regard to case) and whose scalars keep the type the format gives
// them (YAML and key=value lines give text, to be converted loosely later).

#include <cstddef>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace platform::config {

// Extensions that select a format, in the order in which files are looked for.
inline constexpr std::string_view kKnownExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "dotenv", "env", "ini"};

bool SupportedFormat(std::string_view format);
// True for the formats read as key=value lines (every known one but JSON, YAML and TOML).
bool IsLineFormat(std::string_view format);

// Bounds on a configuration document. A file is written by an operator, but a mistaken or hostile
// one (a YAML alias bomb grows exponentially when expanded) must end start-up with a message,
// not with the memory of the machine.
struct Limits {
  std::size_t max_bytes = 64 << 10;  // size of the file
  std::size_t max_values = 10000;    // maps, lists and scalars, every alias expanded
  int max_depth = 32;                // nesting of maps and lists
};

// Parses `text` in `format` (one of kKnownExtensions). An empty document gives an empty object.
// Errors: "While parsing config: <reason>", among them "the document holds more than N values
// (aliases expanded)" and "the document is nested deeper than N levels".
Result<json::Value> ParseTree(std::string_view format, std::string_view text,
                              const Limits& limits = {});

}  // namespace platform::config
