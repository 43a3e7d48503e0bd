// Cost of one script evaluation, fresh interpreter each time, as a job's script placeholder pays
// it: "lazy" loads the libraries' compiled form only when the script reads `moment` or `_`,
// "parse" evaluates both library sources before every script. Read the median aggregate.
//
//   script_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "platform/template/script.h"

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

void Evaluate(benchmark::State& state, const char* body, bool parse_libraries) {
  std::string script = std::string("function handler(c) { return ") + body + " }";
  ScriptOptions options;
  options.parse_libraries = parse_libraries;
  Context ctx = Context::Background();
  // Compiles the libraries once per process, as the first job would.
  if (!DoScript(ctx, script, Args(), options).ok()) state.SkipWithError("script failed");
  for (auto _ : state) {
    auto r = DoScript(ctx, script, Args(), options);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

constexpr char kPlain[] = "c.a + c.b";
constexpr char kMoment[] = "moment(c.day).format('YYYY-MM-DD HH:mm')";
constexpr char kLodash[] = "_.sum(c.list)";

void BM_NoLibrary_Lazy(benchmark::State& s) { Evaluate(s, kPlain, false); }
void BM_Moment_Lazy(benchmark::State& s) { Evaluate(s, kMoment, false); }
void BM_Lodash_Lazy(benchmark::State& s) { Evaluate(s, kLodash, false); }
void BM_NoLibrary_Parse(benchmark::State& s) { Evaluate(s, kPlain, true); }
void BM_Moment_Parse(benchmark::State& s) { Evaluate(s, kMoment, true); }
void BM_Lodash_Parse(benchmark::State& s) { Evaluate(s, kLodash, true); }

BENCHMARK(BM_NoLibrary_Lazy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Moment_Lazy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lodash_Lazy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoLibrary_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Moment_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lodash_Parse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Every evaluation writes two lines to standard output; the report goes to the original
  // standard output and those lines to /dev/null.
  std::fflush(stdout);
  int report_fd = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
  close(null_fd);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
