/*
 * Joins the operands into a single log line. With diagnostics off it returns before building the
 * line, though callers have already made their operands.
 */
#include "velmora/bll/diagnostic.h"

#include <string>

#include "platform/log/log.h"

namespace velmora::bll {

void Diagnostic(std::initializer_list<std::string_view> operands) {
  if (!platform::log::DiagnosticsEnabled()) return;
  std::string line;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) line.push_back(' ');
    line.append(op);
    first = false;
  }
  platform::log::Diagnostic(line);
}

}  // namespace velmora::bll
