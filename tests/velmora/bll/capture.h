#pragma once
// Test helper: collects the diagnostic lines and the log lines written while it lives, with the
// log level at debug; restores standard output, standard error and the level afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "velmora/bll/diagnostic.h"

namespace velmora::bll::testing {

class Capture {
 public:
  Capture() : logs_(std::make_shared<LogSink>()) {
    SetDiagnosticSink([this](std::string_view line) { lines_.emplace_back(line); });
    old_level_ = platform::log::GetLevel();
    platform::log::SetLevel(platform::log::kDebug);
    platform::log::SetFormatter("json");
    platform::log::SetSink(logs_);
  }
  ~Capture() {
    SetDiagnosticSink(nullptr);
    platform::log::SetSink(platform::log::StderrSink());
    platform::log::SetFormatter("text");
    platform::log::SetLevel(old_level_);
  }

  // Diagnostic lines.
  const std::vector<std::string>& lines() const { return lines_; }
  // Log lines as "level: message".
  std::vector<std::string> logs() const {
    std::lock_guard<std::mutex> lock(logs_->mu);
    std::vector<std::string> out;
    for (const auto& line : logs_->lines) {
      auto v = platform::json::Decode(line);
      if (!v.ok() || !v->is_object()) {
        out.push_back("unreadable: " + line);
        continue;
      }
      out.push_back(v->value("level", "") + ": " + v->value("msg", ""));
    }
    return out;
  }
  void Clear() {
    lines_.clear();
    std::lock_guard<std::mutex> lock(logs_->mu);
    logs_->lines.clear();
  }

 private:
  struct LogSink : platform::log::Sink {
    platform::Status Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
      return platform::Status::Ok();
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };

  std::shared_ptr<LogSink> logs_;
  std::vector<std::string> lines_;
  int old_level_ = platform::log::kInfo;
};

}  // namespace velmora::bll::testing
