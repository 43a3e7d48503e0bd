#pragma once

#include <string>
#include <string_view>

namespace velmora::bll {

// `s` with every occurrence of `from` (non-empty) replaced by `to`, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace velmora::bll
