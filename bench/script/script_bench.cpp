// Cost of one script evaluation in a pristine interpreter, as a job's script placeholder pays it:
// "Image" starts from a copy of the prepared interpreter image (the service's way), restored after
// every evaluation in each mode ("tracked": the kernel's write tracking, "fallback": the process's
// own, as where userfaultfd is refused, "remap"; the label names the mode that ran, which for
// "tracked" is "fallback" on a kernel that refuses it), from one thread and from four at once
// (the service's handlers; CPU time per evaluation is the figure there). "Parse" creates an
// interpreter and evaluates both library sources before every script. Read the median aggregate;
// the load average of the machine is printed with the figures (counter "load1") and before and
// after the run. Interleaving the repetitions puts the modes' figures in the same minutes:
//
//   script_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//       --benchmark_enable_random_interleaving=true        (one command line)
//
// --restore tracked|fallback|remap keeps only that mode's image cases. For a profiler, one case
// evaluated N times after one evaluation that prepares the images:
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*RepeatEvaluations*'
//       script_bench [--restore MODE] --repeat moment 200   (one command line)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/script/image.h"
#include "platform/script/script.h"

namespace {

using platform::Context;
using platform::json::Value;
using platform::script::DoScript;
using platform::script::ScriptOptions;
namespace script = platform::script;

// The argument lists of the evaluations: the same every time, except for "days", which changes as
// the variables of jobs do (the end-to-end benchmark's jobs have 30 values).
constexpr int kArgLists = 30;
const Value& Args(int i = 0) {
  static const std::vector<Value> lists = [] {
    std::vector<Value> v;
    for (int d = 0; d < kArgLists; ++d) {
      v.push_back(Value::array({{{"a", 1},
                                 {"b", 2},
                                 {"day", "2021-06-01 08:30:00"},
                                 {"list", {1, 2, 3, 4, 5}},
                                 {"days", d}}}));
    }
    return v;
  }();
  return lists[static_cast<std::size_t>(i) % kArgLists];
}

struct Case {
  const char* name;
  const char* body;
};
constexpr Case kCases[] = {
    {"plain", "c.a + c.b"},
    {"moment", "moment(c.day).format('YYYY-MM-DD HH:mm')"},
    {"lodash", "_.sum(c.list)"},
    // The end-to-end benchmark's expression, a date that changes from job to job.
    {"days", "moment('2026-12-10').add(c.days, 'days').format('YYYY-MM-DD')"},
};

std::string Script(const char* body) {
  return std::string("function handler(c) { return ") + body + " }";
}

// The 1-, 5- and 15-minute load averages.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double LoadOne() { return std::atof(LoadAverage().c_str()); }

// User and system CPU time of the process so far.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

void Evaluate(benchmark::State& state, const char* body, ScriptOptions::Start start) {
  std::string script = Script(body);
  ScriptOptions options;
  options.start = start;
  Context ctx = Context::Background();
  // Compiles the libraries and builds the image once per process (per thread's heap), as the
  // first job would.
  if (!DoScript(ctx, script, Args(), options).ok()) state.SkipWithError("script failed");
  int i = 0;
  for (auto _ : state) {
    auto r = DoScript(ctx, script, Args(i++), options);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) state.counters["load1"] = LoadOne();
}

// The restore mode the image heaps of the process run, from the pool's description.
std::string ModeThatRan() {
  std::string about = script::DescribeImageHeaps();
  const std::string key = "restored by ";
  std::size_t at = about.find(key);
  if (at == std::string::npos) return about;
  at += key.size();
  return about.substr(at, about.find(' ', at) - at);
}

// Before an image case, in `mode` (set before its threads start): the pool's heaps of other
// modes are dropped, and each thread's first evaluation builds its heap outside the timing.
template <script::RestoreMode mode>
void UseMode(const benchmark::State&) {
  script::SetRestoreMode(mode);
}

void EvaluateImage(benchmark::State& state, const char* body) {
  Evaluate(state, body, ScriptOptions::Start::kImage);
  if (state.thread_index() == 0) state.SetLabel(ModeThatRan());
}

constexpr script::RestoreMode kModes[] = {
    script::RestoreMode::kTracked, script::RestoreMode::kFallback, script::RestoreMode::kRemap};
constexpr void (*kUseMode[])(const benchmark::State&) = {UseMode<script::RestoreMode::kTracked>,
                                                         UseMode<script::RestoreMode::kFallback>,
                                                         UseMode<script::RestoreMode::kRemap>};

void RegisterCases(std::optional<script::RestoreMode> only) {
  const char* names[] = {"NoLibrary", "Moment", "Lodash", "MomentDays"};
  for (int i = 0; i < 4; ++i) {
    const char* body = kCases[i].body;
    for (int m = 0; m < 3; ++m) {
      if (only && kModes[m] != *only) continue;
      std::string name =
          std::string("BM_") + names[i] + "_Image/" + script::RestoreModeName(kModes[m]);
      auto run = [=](benchmark::State& s) { EvaluateImage(s, body); };
      benchmark::RegisterBenchmark(name.c_str(), run)
          ->Setup(kUseMode[m])
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((name + "/4threads").c_str(), run)
          ->Setup(kUseMode[m])
          ->Unit(benchmark::kMillisecond)
          ->Threads(4);
    }
  }
  for (int i = 0; i < 3; ++i) {
    const char* body = kCases[i].body;
    benchmark::RegisterBenchmark(
        (std::string("BM_") + names[i] + "_Parse").c_str(),
        [=](benchmark::State& s) { Evaluate(s, body, ScriptOptions::Start::kParse); })
        ->Unit(benchmark::kMillisecond);
  }
}

// Kept out of line so that a profiler can collect exactly these evaluations.
__attribute__((noinline)) int RepeatEvaluations(const std::string& script, int n) {
  Context ctx = Context::Background();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    if (!DoScript(ctx, script, Args(i)).ok()) ++failed;
  }
  return failed;
}

// script_bench --repeat <plain|moment|lodash|days> <n>
int Repeat(const char* name, int n, std::ostream& out) {
  for (const Case& c : kCases) {
    if (std::strcmp(c.name, name) != 0) continue;
    std::string script = Script(c.body);
    auto first = DoScript(Context::Background(), script, Args());
    if (!first.ok()) {
      out << first.error().message() << "\n";
      return 1;
    }
    const double cpu = CpuSeconds();
    const auto wall = std::chrono::steady_clock::now();
    int failed = RepeatEvaluations(script, n);
    const double wall_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall).count();
    const double cpu_us = (CpuSeconds() - cpu) * 1e6;
    out << n << " evaluations of " << c.name << ", " << failed << " failed, "
        << fmt::format("{:.2f} µs CPU ({:.2f} wall) each, load {}; ", cpu_us / n, wall_us / n,
                       LoadAverage())
        << script::DescribeImageHeaps() << "\n";
    return failed == 0 ? 0 : 1;
  }
  out << "unknown case " << name << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Every evaluation may write diagnostic lines; the report goes to the original standard output
  // and those lines to /dev/null.
  std::fflush(stdout);
  int report_fd = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
  close(null_fd);
  // Opened to append: opening /dev/fd/N opens the file anew, and without it a report to a file
  // would truncate it, losing what ran before into the same file (`script_bench >> log`).
  std::ofstream report("/dev/fd/" + std::to_string(report_fd), std::ios::app);

  // --restore MODE, taken out before the benchmark library reads the rest.
  std::optional<script::RestoreMode> only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--restore") != 0) continue;
    for (script::RestoreMode m : kModes) {
      if (std::strcmp(argv[i + 1], script::RestoreModeName(m)) == 0) only = m;
    }
    if (!only) {
      std::cerr << "--restore: tracked, fallback or remap\n";
      return 2;
    }
    script::SetRestoreMode(*only);
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  if (argc == 4 && std::strcmp(argv[1], "--repeat") == 0) {
    return Repeat(argv[2], std::atoi(argv[3]), report);
  }

  RegisterCases(only);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  report << "load average before: " << LoadAverage() << "; "
         << script::DescribeRestoreMode(script::ProbeRestoreMode()) << std::endl;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  report << "load average after: " << LoadAverage() << "; "
         << platform::script::DescribeImageHeaps() << std::endl;
  return 0;
}
