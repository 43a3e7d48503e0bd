#pragma once
// Diagnostic lines of the selection step: one line per call with the operands separated by one
// space, written as a diagnostic line of the process logger (platform/log/log.h), so only when
// the log level is debug or above.

#include <initializer_list>
#include <string_view>

namespace velmora::bll {

// Writes one line made of `operands` joined by single spaces.
void Diagnostic(std::initializer_list<std::string_view> operands);

}  // namespace velmora::bll
