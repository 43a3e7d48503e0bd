#pragma once
// Test helper: collects the lines of the process logger written while it lives, with the level at
// debug (or the level given) and JSON lines, and restores standard error, the text form and the
// level afterwards. Diagnostic lines (log.h) and the other log lines are kept apart.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"

namespace velmora::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = platform::log::kDebug)
      : sink_(std::make_shared<Sink>()), old_level_(platform::log::GetLevel()) {
    platform::log::SetLevel(level);
    platform::log::SetFormatter("json");
    platform::log::SetSink(sink_);
  }
  ~LogCapture() {
    platform::log::SetSink(platform::log::StderrSink());
    platform::log::SetFormatter("text");
    platform::log::SetLevel(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts of the diagnostic lines, in order.
  std::vector<std::string> lines() const { return Select(true, false); }
  // The other log lines as "level: message", in order.
  std::vector<std::string> logs() const { return Select(false, true); }
  void Clear() {
    std::lock_guard<std::mutex> lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : platform::log::Sink {
    platform::Status Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
      return platform::Status::Ok();
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };

  std::vector<std::string> Select(bool diagnostics, bool with_level) const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    std::vector<std::string> out;
    for (const auto& line : sink_->lines) {
      auto v = platform::json::Decode(line);
      if (!v.ok() || !v->is_object()) {
        if (!diagnostics) out.push_back("unreadable: " + line);
        continue;
      }
      if (v->contains(platform::log::kDiagnosticField) != diagnostics) continue;
      std::string msg = v->value("msg", "");
      out.push_back(with_level ? v->value("level", "") + ": " + msg : msg);
    }
    return out;
  }

  std::shared_ptr<Sink> sink_;
  int old_level_;
};

}  // namespace velmora::testing
