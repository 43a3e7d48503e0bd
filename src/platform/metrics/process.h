#pragma once
// The standard process metrics, read from /proc when scraped. prometheus-cpp has no collector of
// its own for them, so this small reader is ours.
//
//   process_resident_memory_bytes   resident set size
//   process_virtual_memory_bytes    virtual memory size
//   process_cpu_seconds_total       user and system CPU time
//   process_open_fds                open file descriptors
//   process_max_fds                 the soft limit on open file descriptors
//   process_start_time_seconds      start time, seconds since 1970-01-01 UTC
//
// A value that cannot be read is left out of that scrape; the others are still given.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::metrics {

class ProcessCollector : public prometheus::Collectable {
 public:
  // `proc` is the process's directory ("/proc/self", or "/proc/<pid>"); `proc_root` the directory
  // holding the system-wide "stat" (for the boot time).
  explicit ProcessCollector(std::string proc = "/proc/self", std::string proc_root = "/proc");

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // The system's boot time, which never changes: read from the system-wide "stat" until one read
  // succeeds, then kept.
  std::optional<double> BootTime() const;

  const std::string proc_;
  const std::string proc_root_;
  const long ticks_per_second_;
  const long page_size_;
  mutable std::mutex mu_;  // guards boot_time_
  mutable std::optional<double> boot_time_;
};

}  // namespace platform::metrics
