#include "platform/metrics/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/child_process.h"

namespace platform::metrics {
namespace {

// When this test program was loaded, a moment after it started.
const std::time_t kLoaded = std::time(nullptr);

std::map<std::string, double> Values(const ProcessCollector& collector) {
  std::map<std::string, double> out;
  for (const auto& family : collector.Collect()) {
    EXPECT_EQ(family.metric.size(), 1u) << family.name;
    if (family.metric.empty()) continue;
    const auto& m = family.metric.front();
    out[family.name] =
        family.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return out;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// The values read for this very process agree with what the kernel tells it by other means.
TEST(ProcessCollector, ReadsThisProcess) {
  ProcessCollector collector;
  // Some CPU time to measure.
  volatile double x = 0;
  for (int i = 0; i < 20'000'000; ++i) x = x + i * 0.5;

  const double cpu_before = CpuSeconds();
  auto v = Values(collector);
  const double cpu_after = CpuSeconds();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_start_time_seconds",
                           "process_open_fds", "process_max_fds"}) {
    EXPECT_EQ(v.count(name), 1u) << name;
  }
  // /proc counts in clock ticks, getrusage in microseconds.
  EXPECT_GE(v["process_cpu_seconds_total"], cpu_before - 0.05);
  EXPECT_LE(v["process_cpu_seconds_total"], cpu_after + 0.05);
  EXPECT_GT(v["process_cpu_seconds_total"], 0);

  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_LE(v["process_resident_memory_bytes"], u.ru_maxrss * 1024.0 + (1 << 20));
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);

  EXPECT_LE(v["process_start_time_seconds"], static_cast<double>(kLoaded) + 1);
  EXPECT_GE(v["process_start_time_seconds"], static_cast<double>(kLoaded) - 60);

  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  EXPECT_EQ(v["process_max_fds"], static_cast<double>(files.rlim_cur));

  // Five more open files are five more descriptors.
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(open("/dev/null", O_RDONLY));
  auto opened = Values(collector);
  for (int fd : fds) close(fd);
  EXPECT_EQ(opened["process_open_fds"], v["process_open_fds"] + 5);
  EXPECT_EQ(Values(collector)["process_open_fds"], v["process_open_fds"]);
}

// A process directory laid out by hand: each value from its own field, and a command name with
// blanks and parentheses does not shift the fields; what cannot be read is left out.
TEST(ProcessCollector, FieldsAndUnreadableFiles) {
  velmora::testing::TempDir dir;
  const long tick = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  std::filesystem::create_directories(dir.path() + "/good/fd");
  for (const char* fd : {"0", "1", "2"}) dir.Write(std::string("good/fd/") + fd, "");
  // Fields 3..24: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime vsize rss
  dir.Write("good/stat", "4242 (a (b) c) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(3 * tick) + " " +
                             std::to_string(tick / 2) + " 7 7 20 0 4 0 " +
                             std::to_string(100 * tick) + " 123456789 300 0 0\n");
  dir.Write("good/limits",
            "Limit                     Soft Limit           Hard Limit           Units\n"
            "Max cpu time              unlimited            unlimited            seconds\n"
            "Max open files            4096                 8192                 files\n");
  dir.Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");

  auto v = Values(ProcessCollector(dir.path() + "/good", dir.path()));
  EXPECT_DOUBLE_EQ(v["process_cpu_seconds_total"], 3.0 + (tick / 2) / static_cast<double>(tick));
  EXPECT_EQ(v["process_virtual_memory_bytes"], 123456789.0);
  EXPECT_EQ(v["process_resident_memory_bytes"], 300.0 * page);
  EXPECT_EQ(v["process_start_time_seconds"], 1700000100.0);
  EXPECT_EQ(v["process_open_fds"], 3.0);
  EXPECT_EQ(v["process_max_fds"], 4096.0);

  std::filesystem::create_directories(dir.path() + "/bad");
  dir.Write("bad/stat", "4242 (cut short) S 1\n");
  dir.Write("bad/limits", "Max open files            unlimited            unlimited   files\n");
  EXPECT_TRUE(Values(ProcessCollector(dir.path() + "/bad", dir.path())).empty());
  EXPECT_TRUE(Values(ProcessCollector(dir.path() + "/missing", dir.path() + "/missing")).empty());
}

}  // namespace
}  // namespace platform::metrics
