#pragma once
// Parsing of configuration files into one generic tree: a JSON object whose keys are lower case
// (so that keys match without regard to case) and whose scalars keep the type the format gives
// them (YAML and key=value lines give text, to be converted loosely later).

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace velmora::config::internal {

// Extensions that select a format, in the order in which files are looked for.
inline constexpr std::string_view kKnownExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "dotenv", "env", "ini"};

bool SupportedFormat(std::string_view format);

// Parses `text` in `format` (one of kKnownExtensions). Errors: "While parsing config: <reason>".
platform::Result<platform::json::Value> ParseTree(std::string_view format, std::string_view text);

}  // namespace velmora::config::internal
