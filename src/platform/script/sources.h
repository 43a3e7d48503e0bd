#pragma once
// JavaScript sources carried in the binary (generated at build time by embed.cmake).

#include <string_view>

namespace platform::js {

// Moment.js 2.29.1, minified, as npm installed it.
std::string_view MomentSource();
// Lodash 4.17.15, minified, as npm installed it.
std::string_view LodashSource();
// The built-in "util" module of the script environment (util.js next to this header).
std::string_view UtilSource();

}  // namespace platform::js
