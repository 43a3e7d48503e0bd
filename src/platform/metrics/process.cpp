/*
 * Turns the text of a few /proc files into metric families, afresh on each Collect. Small parsers
 * return an empty optional for input they can't read, and Collect adds a family only when its
 * inputs are there, so one bad file or field doesn't cost the rest. The boot time is the one value
 * kept between calls, behind a mutex; the clock tick and page size are fixed at construction.
 */
#include "platform/metrics/process.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/base/file.h"

namespace platform::metrics {
namespace {

// /proc files are small; a larger one is not what it should be.
constexpr std::size_t kMaxProcFile = 64 * 1024;

std::optional<std::string> Read(const std::string& path) {
  auto text = ReadFile(path, kMaxProcFile);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses: fields[0] is the state (field 3 of proc(5)), so field n is fields[n - 3].
std::vector<std::string> StatFields(const std::string& stat) {
  std::vector<std::string> fields;
  // The last parenthesis ends the name even if the name holds one: "7 (a) b) S 1" gives the fields
  // "S" and "1".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

std::optional<double> Number(const std::vector<std::string>& fields, std::size_t field) {
  // Field 14 is read from fields[11]. A number below 3 is refused first, because the unsigned
  // subtraction would wrap.
  if (field < 3 || field - 3 >= fields.size()) return std::nullopt;
  try {
    std::size_t used = 0;
    double value = std::stod(fields[field - 3], &used);
    // Refuses text that is a number only at its start, such as "12x".
    if (used != fields[field - 3].size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The value after `key` on the line that starts with it ("btime 1700000000").
std::optional<double> AfterKey(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    // Reading a word skips the padding and stops at the next blank, so of several columns the
    // first is taken: the soft limit, on the "Max open files" line.
    std::istringstream rest(line.substr(key.size()));
    std::string value;
    if (!(rest >> value)) return std::nullopt;
    // A word such as "unlimited" makes stod throw, and the caller then leaves the metric out.
    try {
      return std::stod(value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

prometheus::MetricFamily One(const std::string& name, const std::string& help,
                             prometheus::MetricType type, double value) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  prometheus::ClientMetric metric;
  // The value must go into the member that matches the type, which is the one a serializer reads.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

std::optional<double> ProcessCollector::BootTime() const {
  std::lock_guard lock(mu_);
  // A failed read leaves boot_time_ empty, so the next call tries again.
  if (!boot_time_) {
    if (auto stat = Read(proc_root_ + "/stat")) boot_time_ = AfterKey(*stat, "btime");
  }
  return boot_time_;
}

ProcessCollector::ProcessCollector(std::string proc, std::string proc_root)
    : proc_(std::move(proc)),
      proc_root_(std::move(proc_root)),
      ticks_per_second_(sysconf(_SC_CLK_TCK)),
      page_size_(sysconf(_SC_PAGESIZE)) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;

  if (auto stat = Read(proc_ + "/stat")) {
    const std::vector<std::string> fields = StatFields(*stat);
    auto utime = Number(fields, 14);
    auto stime = Number(fields, 15);
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3
    // seconds.
    if (utime && stime && ticks_per_second_ > 0) {
      out.push_back(One("process_cpu_seconds_total",
                        "Total user and system CPU time spent in seconds.", MetricType::Counter,
                        (*utime + *stime) / ticks_per_second_));
    }
    if (auto vsize = Number(fields, 23)) {
      out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        MetricType::Gauge, *vsize));
    }
    // The field counts pages: 500 pages of 4096 bytes give 2048000.
    if (auto rss = Number(fields, 24); rss && page_size_ > 0) {
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                        MetricType::Gauge, *rss * page_size_));
    }
    auto start = Number(fields, 22);
    auto btime = start ? BootTime() : std::nullopt;
    // The start is in ticks since boot: 12345 ticks at 100 per second, with a boot time of
    // 1700000000, give 1700000123.45.
    if (start && btime && ticks_per_second_ > 0) {
      out.push_back(One("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                        *btime + *start / ticks_per_second_));
    }
  }

  std::error_code ec;
  std::filesystem::directory_iterator fds(proc_ + "/fd", ec);
  if (!ec) {
    double open = 0;
    for (auto it = fds; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++open;
    }
    // A failed increment makes the iterator equal to the end one, so the loop can finish as if
    // complete; ec alone tells that the count is partial and must be dropped.
    if (!ec) {
      out.push_back(
          One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, open));
    }
  }

  if (auto limits = Read(proc_ + "/limits")) {
    // "Max open files            1024                 1048576              files"
    if (auto soft = AfterKey(*limits, "Max open files")) {
      out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                        MetricType::Gauge, *soft));
    }
  }
  return out;
}

}  // namespace platform::metrics
