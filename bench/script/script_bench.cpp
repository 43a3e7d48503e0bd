// Cost of one script evaluation in a pristine interpreter, as a job's script placeholder pays it:
// "Image" starts from a copy of the prepared interpreter image (the service's way), "Parse"
// creates an interpreter and evaluates both library sources before every script. Read the
// median aggregate; the load average of the machine is printed with the figures (counter
// "load1") and before and after the run.
//
//   script_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//
// For a profiler, one case evaluated N times after one evaluation that prepares the images:
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*RepeatEvaluations*'
//       script_bench --repeat moment 200   (one command line)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/template/script.h"
#include "platform/template/script_image.h"

namespace {

using platform::Context;
using platform::json::Value;
using platform::templates::DoScript;
using platform::templates::ScriptOptions;

const Value& Args() {
  static const Value args = Value::array(
      {{{"a", 1}, {"b", 2}, {"day", "2021-06-01 08:30:00"}, {"list", {1, 2, 3, 4, 5}}}});
  return args;
}

struct Case {
  const char* name;
  const char* body;
};
constexpr Case kCases[] = {
    {"plain", "c.a + c.b"},
    {"moment", "moment(c.day).format('YYYY-MM-DD HH:mm')"},
    {"lodash", "_.sum(c.list)"},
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

void Evaluate(benchmark::State& state, const char* body, ScriptOptions::Start start) {
  std::string script = Script(body);
  ScriptOptions options;
  options.start = start;
  Context ctx = Context::Background();
  // Compiles the libraries and builds the image once per process, as the first job would.
  if (!DoScript(ctx, script, Args(), options).ok()) state.SkipWithError("script failed");
  for (auto _ : state) {
    auto r = DoScript(ctx, script, Args(), options);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["load1"] = LoadOne();
}

void BM_NoLibrary_Image(benchmark::State& s) {
  Evaluate(s, kCases[0].body, ScriptOptions::Start::kImage);
}
void BM_Moment_Image(benchmark::State& s) {
  Evaluate(s, kCases[1].body, ScriptOptions::Start::kImage);
}
void BM_Lodash_Image(benchmark::State& s) {
  Evaluate(s, kCases[2].body, ScriptOptions::Start::kImage);
}
void BM_NoLibrary_Parse(benchmark::State& s) {
  Evaluate(s, kCases[0].body, ScriptOptions::Start::kParse);
}
void BM_Moment_Parse(benchmark::State& s) {
  Evaluate(s, kCases[1].body, ScriptOptions::Start::kParse);
}
void BM_Lodash_Parse(benchmark::State& s) {
  Evaluate(s, kCases[2].body, ScriptOptions::Start::kParse);
}

BENCHMARK(BM_NoLibrary_Image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Moment_Image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lodash_Image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoLibrary_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Moment_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lodash_Parse)->Unit(benchmark::kMillisecond);

// Kept out of line so that a profiler can collect exactly these evaluations.
__attribute__((noinline)) int RepeatEvaluations(const std::string& script, int n) {
  Context ctx = Context::Background();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    if (!DoScript(ctx, script, Args()).ok()) ++failed;
  }
  return failed;
}

// script_bench --repeat <plain|moment|lodash> <n>
int Repeat(const char* name, int n, std::ostream& out) {
  for (const Case& c : kCases) {
    if (std::strcmp(c.name, name) != 0) continue;
    std::string script = Script(c.body);
    auto first = DoScript(Context::Background(), script, Args());
    if (!first.ok()) {
      out << first.error().message() << "\n";
      return 1;
    }
    int failed = RepeatEvaluations(script, n);
    out << n << " evaluations of " << c.name << ", " << failed << " failed; "
        << platform::templates::script::DescribeImageHeaps() << "\n";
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
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));

  if (argc == 4 && std::strcmp(argv[1], "--repeat") == 0) {
    return Repeat(argv[2], std::atoi(argv[3]), report);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  report << "load average before: " << LoadAverage() << std::endl;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  report << "load average after: " << LoadAverage() << "; "
         << platform::templates::script::DescribeImageHeaps() << std::endl;
  return 0;
}
