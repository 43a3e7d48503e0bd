#pragma once
// A log sink that writes into files named after a strftime pattern (local time of the current
// rotation period), starts a new file when the period changes or the current file has reached a
// size limit ("name.1", "name.2", ... within one period), keeps a symbolic link pointing at the
// current file, and deletes old files by age or count on a background thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/error.h"
#include "platform/log/log.h"

namespace platform::log {

struct RotateOptions {
  // strftime pattern of the file names, e.g. "/var/log/app.log.%Y%m%d%H%M".
  std::string pattern;
  // Path of the symbolic link to the current file; empty for none.
  std::string link;
  // Length of a rotation period; zero means the name simply follows the clock.
  std::chrono::minutes rotation_time{0};
  // Start a new file once the current one holds this many bytes; 0 means no limit.
  int64_t rotation_size = 0;
  // Keep only the newest this many files (by name); 0 means no count limit.
  uint64_t rotation_count = 0;
  // Delete files at least this old (modification time); 0 with rotation_count 0 means 7 days.
  std::chrono::minutes max_age{0};
  // The clock; tests inject a fixed one. Defaults to the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingWriter : public Sink {
 public:
  // Checks the options and makes the directories of the link and of the files (unless a date
  // conversion names the latter); opens no file. Errors: "options MaxAge and RotationCount cannot
  // be both set", "invalid strftime pattern", "failed to create directory %s: ...", "log
  // directory %s is not writable: ...".
  static Result<std::shared_ptr<RotatingWriter>> Create(RotateOptions options);
  ~RotatingWriter() override;

  // Appends one line to the file of the current period, rotating first when needed. Fails with
  // "failed to create directory %s" or "failed to open file %s: %s" when no file can be had.
  Status Write(std::string_view line) override;

  // Name of the file written last (empty before the first write).
  std::string CurrentFile() const;
  // Blocks until no clean-up of old files is pending or running.
  void WaitForCleanup();

 private:
  explicit RotatingWriter(RotateOptions options);
  std::string FileNameFor(std::chrono::system_clock::time_point t) const;
  Status OpenLocked(const std::string& name);
  void Link(const std::string& target);
  void CleanupLoop();
  void DeleteOldFiles();

  RotateOptions opt_;
  mutable std::mutex mu_;  // serialises writes and rotations
  int fd_ = -1;
  std::string period_name_;  // plain name of the current period
  std::string current_;      // file being written (period name or "period name.N")
  int64_t size_ = 0;
  int generation_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace platform::log
