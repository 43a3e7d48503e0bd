#pragma once
// The service's metrics: one process-wide registry (prometheus-cpp) that the metrics listener
// (server/server.h) exposes, and the instruments every module counts with.
//
// The instruments are created once, on the first call of Global(); counting through a handle
// costs an atomic add (counters, gauges) or a short lock (histograms), never a lookup by name.
// Names start with the prefix given to SetPrefix (the program's name), use base units (seconds,
// bytes) and end counters in "_total"; label values come from small fixed sets only (never a job
// key, a record id or a project id).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace platform::metrics {

// A counter; a default-made handle counts nothing.
class Counter {
 public:
  Counter() = default;
  explicit Counter(prometheus::Counter* c) : c_(c) {}
  void Inc(double by = 1) const;
  double Value() const;

 private:
  prometheus::Counter* c_ = nullptr;
};

// A gauge; a default-made handle holds nothing.
class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(prometheus::Gauge* g) : g_(g) {}
  void Set(double value) const;
  void Inc(double by = 1) const;
  void Dec(double by = 1) const;
  double Value() const;

 private:
  prometheus::Gauge* g_ = nullptr;
};

// A histogram of observed values (seconds, for every histogram here).
class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(prometheus::Histogram* h) : h_(h) {}
  void Observe(double value) const;
  // Observations so far and their sum.
  uint64_t Count() const;
  double Sum() const;

 private:
  prometheus::Histogram* h_ = nullptr;
};

// Counters told apart by label values known only when counting (the platform service of an API
// request, say). Each set of values is created on its first use and kept; With takes a lock, so
// callers keep the handle it returns rather than calling it for every event.
class CounterFamily {
 public:
  CounterFamily() = default;
  CounterFamily(prometheus::Family<prometheus::Counter>* family, std::vector<std::string> labels)
      : family_(family), labels_(std::move(labels)) {}
  // `values` in the order of the family's label names.
  Counter With(const std::vector<std::string>& values) const;

 private:
  prometheus::Family<prometheus::Counter>* family_ = nullptr;
  std::vector<std::string> labels_;
};

class HistogramFamily {
 public:
  HistogramFamily() = default;
  HistogramFamily(prometheus::Family<prometheus::Histogram>* family,
                  std::vector<std::string> labels, std::vector<double> buckets)
      : family_(family), labels_(std::move(labels)), buckets_(std::move(buckets)) {}
  Histogram With(const std::vector<std::string>& values) const;

 private:
  prometheus::Family<prometheus::Histogram>* family_ = nullptr;
  std::vector<std::string> labels_;
  std::vector<double> buckets_;
};

// How a job ended (label "outcome"): completed; repeated, a job handed out again after its change
// was applied, completed with the result the applied-once record kept and nothing written again;
// failed; abandoned, when neither command reached the engine; expired, a job left to the engine
// unhandled because it had not the time left to finish a write (held past its activation's
// time-out, or too long behind a backlog).
enum class Outcome { kCompleted, kRepeated, kFailed, kAbandoned, kExpired };
inline constexpr std::size_t kOutcomes = static_cast<std::size_t>(Outcome::kExpired) + 1;
// Whether jobs of the outcome end with a command the engine accepted (and are timed).
inline constexpr bool Accepted(Outcome o) {
  return o == Outcome::kCompleted || o == Outcome::kRepeated || o == Outcome::kFailed;
}
std::string_view OutcomeName(Outcome outcome);

// Where a job failed (label "stage"): the applied-once record lookup, the custom headers (or no
// "config" among them), the variables, the project id, the settings' JSON, the templates, the
// node handler, the completion command.
enum class Stage {
  kRecord,
  kHeaders,
  kVariables,
  kProject,
  kSettings,
  kTemplates,
  kHandler,
  kCompletion
};
inline constexpr std::size_t kStages = static_cast<std::size_t>(Stage::kCompletion) + 1;
std::string_view StageName(Stage stage);

// Why a script evaluation was stopped (label "reason").
enum class ScriptStop { kDeadline, kHeapLimit };
// How script interpreter images are brought back after an evaluation (label "restore"):
// "tracked" (the kernel tracks the pages written), "fallback" (the process does, where userfaultfd
// is refused), "remap" (the image is mapped again).
enum class ScriptRestore { kTracked, kFallback, kRemap };
inline constexpr std::size_t kScriptRestores = static_cast<std::size_t>(ScriptRestore::kRemap) + 1;
// A job command (label "command").
enum class Command { kComplete, kFail };
// How a request for an access token of the workflow engine's gateway ended (label "result"): a
// token; refused, the authorization server answered with an error status (wrong credentials,
// say); error, no answer, or an answer that holds no token.
enum class TokenFetch { kOk, kRefused, kError };
inline constexpr std::size_t kTokenFetchResults = static_cast<std::size_t>(TokenFetch::kError) + 1;
// How a job reached the worker (label "road"): an activation call, or the job stream on which
// the gateway pushes jobs.
enum class Road { kPoll, kStream };
inline constexpr std::size_t kRoads = static_cast<std::size_t>(Road::kStream) + 1;
std::string_view RoadName(Road road);

// Every instrument of the platform's services.
struct Instruments {
  // Jobs received, by road.
  std::array<Counter, kRoads> jobs_activated;
  // Jobs ended, by outcome.
  std::array<Counter, kOutcomes> jobs_finished;
  // From a job's activation to the command the engine accepted, by outcome (only the outcomes
  // with an accepted command: Accepted).
  std::array<Histogram, kOutcomes> job_duration;
  // Failed jobs, by the stage that failed them.
  std::array<Counter, kStages> job_failures;

  // Script evaluations: their duration, and those stopped at the deadline or at the heap cap.
  Histogram script_duration;
  std::array<Counter, 2> scripts_stopped;
  // Script interpreter images held (one per evaluation running at once), by restore mode.
  std::array<Gauge, kScriptRestores> script_images;

  // Platform API requests by service, method and status class ("2xx" … "5xx"; "error" when no
  // answer arrived), and their duration by service and method.
  CounterFamily api_requests;
  HistogramFamily api_duration;
  // Access-token reads from the token store (the in-memory cache missed), by result.
  Counter api_token_fetches_ok;
  Counter api_token_fetches_failed;

  // Table definitions found in the Redis cache, and read from MongoDB because they were not.
  Counter table_cache_hits;
  Counter table_cache_misses;
  // Failed Redis and MongoDB operations (a missing key or document is no failure).
  Counter redis_errors;
  Counter mongo_errors;

  // The job worker: jobs held (queued and running) and running; failed activation calls; the
  // pause before the next activation after failures (0 after a success).
  Gauge worker_jobs_held;
  Gauge worker_jobs_running;
  Counter worker_activation_failures;
  Gauge worker_activation_backoff;
  // Job streams opened again after one ended (broken, or at the end of its set lifetime).
  Counter worker_stream_reconnects;

  // Completions and failures sent again after the gateway refused them for now.
  std::array<Counter, 2> commands_resent;

  // Requests for an access token of the workflow engine's gateway, by result.
  std::array<Counter, kTokenFetchResults> gateway_token_fetches;

  const Counter& activated(Road r) const { return jobs_activated[static_cast<std::size_t>(r)]; }
  const Counter& finished(Outcome o) const { return jobs_finished[static_cast<std::size_t>(o)]; }
  const Histogram& duration(Outcome o) const { return job_duration[static_cast<std::size_t>(o)]; }
  const Counter& failed_at(Stage s) const { return job_failures[static_cast<std::size_t>(s)]; }
  const Counter& stopped(ScriptStop r) const {
    return scripts_stopped[static_cast<std::size_t>(r)];
  }
  const Gauge& script_image_heaps(ScriptRestore r) const {
    return script_images[static_cast<std::size_t>(r)];
  }
  const Counter& resent(Command c) const { return commands_resent[static_cast<std::size_t>(c)]; }
  const Counter& token_fetches(TokenFetch r) const {
    return gateway_token_fetches[static_cast<std::size_t>(r)];
  }
};

// Sets the prefix of every instrument's name ("<prefix>_jobs_activated_total"). Takes effect only
// before the first call of Global(), when the names are fixed; returns whether the names carry
// `prefix`. Without it the prefix is "platform".
bool SetPrefix(std::string prefix);
// The prefix the instruments' names carry (or will carry, before the first call of Global()).
std::string Prefix();

// The instruments, created in the registry on the first call.
const Instruments& Global();

// The registry holding them.
std::shared_ptr<prometheus::Registry> Registry();

// The status class of an HTTP status: "1xx" … "5xx"; "error" for anything else (no answer).
std::string_view StatusClass(int status);
// Its place among the kStatusClasses classes, in that order.
inline constexpr std::size_t kStatusClasses = 6;
std::size_t StatusClassIndex(int status);

}  // namespace platform::metrics
