#include "velmora/bll/diagnostic.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace velmora::bll {
namespace {

std::mutex mu;
DiagnosticSink& SinkRef() {
  static DiagnosticSink sink;
  return sink;
}

}  // namespace

void Diagnostic(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) line.push_back(' ');
    line.append(op);
    first = false;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (SinkRef()) {
    SinkRef()(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void SetDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard<std::mutex> lock(mu);
  SinkRef() = std::move(sink);
}

}  // namespace velmora::bll
