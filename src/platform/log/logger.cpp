/*
 * Applies the Log section to the process-wide logger settings.
 */
#include <chrono>

#include "platform/log/log.h"
#include "platform/log/rotate.h"

namespace platform::log {

Result<CleanupFunc> NewLogger(const config::Log& cfg) {
  SetLevel(static_cast<int>(cfg.Level));
  SetFormatter(cfg.Format);
  if (cfg.Output == "stdout") {
    SetSink(StdoutSink());
  } else if (cfg.Output == "stderr") {
    SetSink(StderrSink());
  } else if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    // Reached only with a non-empty OutputFile; "file" without one keeps the current destination.
    RotateOptions opt;
    opt.pattern = cfg.OutputFile + ".%Y%m%d%H%M";
    opt.link = cfg.OutputFile;
    opt.rotation_time = std::chrono::minutes(cfg.RotationTime);
    opt.rotation_size = cfg.RotationSize;
    opt.rotation_count = cfg.RotationCount;
    opt.max_age = std::chrono::minutes(cfg.MaxAge);
    auto writer = RotatingWriter::Create(std::move(opt));
    // The level and line form set above stay in force after this error; only the destination is
    // left unchanged.
    if (!writer.ok()) return writer.error();
    SetSink(std::move(writer).value());
  }
  return CleanupFunc([] {});
}

}  // namespace platform::log
