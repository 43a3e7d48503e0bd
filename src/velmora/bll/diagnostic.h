#pragma once
// Diagnostic lines of the selection step: written to standard output, one line per call, with the
// operands separated by one space. Tests redirect them.

#include <functional>
#include <initializer_list>
#include <string_view>

namespace velmora::bll {

// Writes one line made of `operands` joined by single spaces.
void Diagnostic(std::initializer_list<std::string_view> operands);

// Receives each finished line without its line break; nullptr restores standard output.
using DiagnosticSink = std::function<void(std::string_view line)>;
void SetDiagnosticSink(DiagnosticSink sink);

}  // namespace velmora::bll
