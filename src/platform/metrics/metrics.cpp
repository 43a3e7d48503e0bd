/*
 * Defines the service's Prometheus metrics and the small handles through which other code counts
 * into them. On its first call Global freezes the name prefix, and Make then registers the
 * families in the process registry and fills the Instruments slots with pointers to their series.
 * The registry is never freed, so those pointers stay good for the life of the process. SetPrefix
 * has to come before that first call to have an effect, since the prefix is part of each metric's
 * name. Series with fixed label values are made up front, while the API request families make
 * theirs on demand through With.
 */
#include "platform/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <mutex>
#include <utility>

namespace platform::metrics {
namespace {

// Jobs take from a millisecond to their 60-second deadline.
const std::vector<double> kJobBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                         0.5,   1,      2.5,   5,    10,    30,   60};
// A script without the libraries runs in a fraction of a millisecond; one stopped at the
// deadline runs up to 60 seconds.
const std::vector<double> kScriptBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     5,    30,    60};
// A request to a service on the same network answers in about a millisecond; the client's
// timeout is 60 seconds by default.
const std::vector<double> kRequestBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,   0.5,   1,      2.5,   5,    10,    30,   60};

// Guards both the prefix and the built flag below; read or change either only while holding it.
// All three are function-local statics, constructed on first use, so SetPrefix works even from
// another file's static initializer.
std::mutex& PrefixMutex() {
  static std::mutex mu;
  return mu;
}
std::string& PrefixText() {
  static std::string prefix = "platform";
  return prefix;
}
// Turns true in Global and is never reset; from then on the prefix cannot change.
bool& Built() {
  static bool built = false;
  return built;
}

// Creates families and series under one prefix. The registry owns what is made here, so the
// references and handles returned outlast the Maker itself, which lives only as long as the call
// to Make.
class Maker {
 public:
  Maker(prometheus::Registry& registry, std::string prefix)
      : registry_(registry), prefix_(std::move(prefix)) {}

  prometheus::Family<prometheus::Counter>& CounterFamilyOf(const std::string& name,
                                                           const std::string& help) {
    // The joining underscore is added here, so the prefix should not end in one: "platform" and
    // "jobs_finished_total" give "platform_jobs_finished_total".
    return prometheus::BuildCounter().Name(prefix_ + "_" + name).Help(help).Register(registry_);
  }
  prometheus::Family<prometheus::Histogram>& HistogramFamilyOf(const std::string& name,
                                                               const std::string& help) {
    return prometheus::BuildHistogram().Name(prefix_ + "_" + name).Help(help).Register(registry_);
  }

  Counter MakeCounter(const std::string& name, const std::string& help) {
    // The empty label set makes this the family's one unlabelled series. Add returns a reference
    // to an object the family holds, so its address can be kept in the handle.
    return Counter(&CounterFamilyOf(name, help).Add({}));
  }
  prometheus::Family<prometheus::Gauge>& GaugeFamilyOf(const std::string& name,
                                                       const std::string& help) {
    return prometheus::BuildGauge().Name(prefix_ + "_" + name).Help(help).Register(registry_);
  }
  Gauge MakeGauge(const std::string& name, const std::string& help) {
    return Gauge(&GaugeFamilyOf(name, help).Add({}));
  }
  // The buckets are inclusive upper bounds in strictly ascending order; a value above the last one
  // falls into the implicit +Inf bucket. With kScriptBuckets, a run of 0.3 seconds is first
  // counted at the 0.5 bound, and one of 75 seconds only at +Inf.
  Histogram MakeHistogram(const std::string& name, const std::string& help,
                          const std::vector<double>& buckets) {
    return Histogram(&HistogramFamilyOf(name, help).Add({}, buckets));
  }

 private:
  prometheus::Registry& registry_;
  const std::string prefix_;
};

Instruments Make(prometheus::Registry& registry, const std::string& prefix) {
  Maker m(registry, prefix);
  Instruments in;
  auto& activated = m.CounterFamilyOf(
      "jobs_activated_total",
      "Jobs received from the gateway, by road: poll (activation calls) or stream (pushed on the "
      "job stream).");
  // Enumerator values double as slot numbers, so Road has to run from 0 to kRoads - 1 without
  // gaps; the loops over Outcome and Stage rely on the same. Adding the series here exports them
  // at 0 before the first event.
  for (std::size_t i = 0; i < kRoads; ++i) {
    in.jobs_activated[i] =
        Counter(&activated.Add({{"road", std::string(RoadName(static_cast<Road>(i)))}}));
  }

  auto& finished =
      m.CounterFamilyOf("jobs_finished_total",
                        "Jobs ended, by outcome: completed; repeated (handed out again after "
                        "its change was applied: completed from the applied-once record, nothing "
                        "written again); failed; abandoned (neither command reached the engine); "
                        "expired (left to the engine without the time left to finish a write).");
  auto& duration = m.HistogramFamilyOf(
      "job_duration_seconds",
      "Time from a job's activation to the command the engine accepted, by outcome.");
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    const std::string name(OutcomeName(static_cast<Outcome>(i)));
    in.jobs_finished[i] = Counter(&finished.Add({{"outcome", name}}));
    // Durations are kept only for outcomes that Accepted admits. The other slots keep their
    // default-constructed handle, and Observe does nothing on a handle without a histogram.
    if (Accepted(static_cast<Outcome>(i))) {
      in.job_duration[i] = Histogram(&duration.Add({{"outcome", name}}, kJobBuckets));
    }
  }
  auto& failures = m.CounterFamilyOf(
      "job_failures_total", "Failed jobs, by the stage of the job's handling that failed.");
  for (std::size_t i = 0; i < kStages; ++i) {
    in.job_failures[i] =
        Counter(&failures.Add({{"stage", std::string(StageName(static_cast<Stage>(i)))}}));
  }

  in.script_duration = m.MakeHistogram("script_evaluation_duration_seconds",
                                       "Duration of script evaluations.", kScriptBuckets);
  auto& stopped = m.CounterFamilyOf(
      "script_evaluations_stopped_total",
      "Script evaluations stopped at the job's deadline or at the interpreter's heap cap.");
  // The label text is part of the series' identity: changing it starts a new series and leaves
  // queries for the old text without data.
  in.scripts_stopped[static_cast<std::size_t>(ScriptStop::kDeadline)] =
      Counter(&stopped.Add({{"reason", "deadline"}}));
  in.scripts_stopped[static_cast<std::size_t>(ScriptStop::kHeapLimit)] =
      Counter(&stopped.Add({{"reason", "heap_limit"}}));
  auto& images = m.GaugeFamilyOf(
      "script_images",
      "Script interpreter images held (one per evaluation running at once), by how each is "
      "brought back after an evaluation: tracked (the kernel tracks the pages written), fallback "
      "(the process does, where userfaultfd is refused), remap (the image is mapped again).");
  // Slots are chosen by enumerator value, so the order of this list does not matter, but each mode
  // needs an entry to be exported.
  for (auto [mode, name] : {std::pair{ScriptRestore::kTracked, "tracked"},
                            std::pair{ScriptRestore::kFallback, "fallback"},
                            std::pair{ScriptRestore::kRemap, "remap"}}) {
    in.script_images[static_cast<std::size_t>(mode)] = Gauge(&images.Add({{"restore", name}}));
  }

  // The order of these label names is a contract with callers: With matches values to names by
  // position, so swapped arguments would be recorded under the wrong labels without an error.
  in.api_requests = CounterFamily(
      &m.CounterFamilyOf("api_requests_total",
                         "Platform API requests by service, method and status class (error: no "
                         "answer arrived)."),
      {"service", "method", "status_class"});
  // This family has no status class label, so callers pass two values here and three for the
  // request counter.
  in.api_duration = HistogramFamily(
      &m.HistogramFamilyOf("api_request_duration_seconds", "Duration of platform API requests."),
      {"service", "method"}, kRequestBuckets);
  auto& tokens = m.CounterFamilyOf(
      "api_token_fetches_total",
      "Access tokens read from the token store because the in-memory cache had none, by result.");
  in.api_token_fetches_ok = Counter(&tokens.Add({{"result", "ok"}}));
  in.api_token_fetches_failed = Counter(&tokens.Add({{"result", "error"}}));

  in.table_cache_hits =
      m.MakeCounter("table_cache_hits_total", "Table definitions found in the Redis cache.");
  in.table_cache_misses =
      m.MakeCounter("table_cache_misses_total",
                    "Table definitions missing from the cache and read from MongoDB.");
  in.redis_errors = m.MakeCounter(
      "redis_errors_total",
      "Redis operations that failed: no answer (connection, timeout, pool) or an error reply.");
  in.mongo_errors =
      m.MakeCounter("mongo_errors_total", "MongoDB operations that failed in the driver or pool.");

  in.worker_jobs_held =
      m.MakeGauge("worker_jobs_held", "Jobs the job worker holds: queued and running.");
  in.worker_jobs_running = m.MakeGauge("worker_jobs_running", "Jobs being handled right now.");
  in.worker_activation_failures = m.MakeCounter("worker_activation_failures_total",
                                                "Activation calls to the gateway that failed.");
  in.worker_activation_backoff =
      m.MakeGauge("worker_activation_backoff_seconds",
                  "Pause before the next activation call after failures; 0 after a success.");
  in.worker_stream_reconnects =
      m.MakeCounter("worker_stream_reconnects_total",
                    "Job streams opened again after one ended: broken, or at the end of the "
                    "lifetime set for it.");

  auto& resent =
      m.CounterFamilyOf("commands_resent_total",
                        "Completions and failures sent again after the gateway refused them for "
                        "now.");
  // These slots are filled one by one, not in a loop: a new Command needs its own line here and
  // its own label text, or its slot gets no series.
  in.commands_resent[static_cast<std::size_t>(Command::kComplete)] =
      Counter(&resent.Add({{"command", "complete"}}));
  in.commands_resent[static_cast<std::size_t>(Command::kFail)] =
      Counter(&resent.Add({{"command", "fail"}}));

  auto& gateway_tokens =
      m.CounterFamilyOf("gateway_token_fetches_total",
                        "Requests for an access token of the workflow engine's gateway, by "
                        "result: ok; refused (the authorization server answered with an error "
                        "status); error (no answer, or an answer without a token).");
  in.gateway_token_fetches[static_cast<std::size_t>(TokenFetch::kOk)] =
      Counter(&gateway_tokens.Add({{"result", "ok"}}));
  in.gateway_token_fetches[static_cast<std::size_t>(TokenFetch::kRefused)] =
      Counter(&gateway_tokens.Add({{"result", "refused"}}));
  in.gateway_token_fetches[static_cast<std::size_t>(TokenFetch::kError)] =
      Counter(&gateway_tokens.Add({{"result", "error"}}));
  return in;
}

// Pairs names with values by position and stops at the shorter list. Names service and method with
// the single value "a" give only service="a"; surplus values are dropped.
prometheus::Labels LabelsOf(const std::vector<std::string>& names,
                            const std::vector<std::string>& values) {
  prometheus::Labels labels;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    labels.emplace(names[i], values[i]);
  }
  return labels;
}

}  // namespace

void Counter::Inc(double by) const {
  // A handle without a series ignores updates and reads as 0, so callers need no check of their
  // own; Gauge and Histogram behave the same way.
  if (c_) c_->Increment(by);
}
double Counter::Value() const { return c_ ? c_->Value() : 0; }

void Gauge::Set(double value) const {
  if (g_) g_->Set(value);
}
void Gauge::Inc(double by) const {
  if (g_) g_->Increment(by);
}
void Gauge::Dec(double by) const {
  if (g_) g_->Decrement(by);
}
double Gauge::Value() const { return g_ ? g_->Value() : 0; }

void Histogram::Observe(double value) const {
  if (h_) h_->Observe(value);
}
// Collect builds a snapshot of the whole histogram, buckets included, just to read one number.
// Count and Sum take separate snapshots, so under concurrent Observe calls the two may not match.
uint64_t Histogram::Count() const { return h_ ? h_->Collect().histogram.sample_count : 0; }
double Histogram::Sum() const { return h_ ? h_->Collect().histogram.sample_sum : 0; }

Counter CounterFamily::With(const std::vector<std::string>& values) const {
  if (!family_) return Counter();
  // Add returns the existing series when these labels were used before and creates it otherwise,
  // so repeated calls count into the same one. Each distinct combination stays in the registry, so
  // values should come from a small, bounded set.
  return Counter(&family_->Add(LabelsOf(labels_, values)));
}

Histogram HistogramFamily::With(const std::vector<std::string>& values) const {
  if (!family_) return Histogram();
  // The buckets matter only when the series is first created; a later call with the same labels
  // gets the existing histogram.
  return Histogram(&family_->Add(LabelsOf(labels_, values), buckets_));
}

// The array is indexed by the enumerator's value. A name too many does not compile, but one too
// few does and gives an empty label, so extend the list together with the enum; StageName works
// the same way.
std::string_view OutcomeName(Outcome outcome) {
  // In the order of Outcome.
  static constexpr std::array<std::string_view, kOutcomes> kNames = {
      "completed", "repeated", "failed", "abandoned", "expired"};
  return kNames[static_cast<std::size_t>(outcome)];
}

// Any value other than kStream reads as "poll", so a further road would need a case here to get a
// label of its own.
std::string_view RoadName(Road road) { return road == Road::kStream ? "stream" : "poll"; }

std::string_view StageName(Stage stage) {
  // In the order of Stage.
  static constexpr std::array<std::string_view, kStages> kNames = {
      "record",   "headers",   "variables", "project",
      "settings", "templates", "handler",   "completion"};
  return kNames[static_cast<std::size_t>(stage)];
}

// Maps 100 to 599 onto slots 0 to 4 by the hundreds digit: 404 / 100 - 1 is 3, the slot of "4xx".
// Anything outside that range, such as 0 when no answer arrived, goes to the last slot.
std::size_t StatusClassIndex(int status) {
  return status < 100 || status > 599 ? kStatusClasses - 1
                                      : static_cast<std::size_t>(status / 100 - 1);
}

std::string_view StatusClass(int status) {
  static constexpr std::array<std::string_view, kStatusClasses> kClasses = {"1xx", "2xx", "3xx",
                                                                            "4xx", "5xx", "error"};
  return kClasses[StatusClassIndex(status)];
}

// Before the instruments are built, each call replaces the prefix and the last one wins.
// Afterwards nothing changes, and the result tells whether the requested prefix is the one in use:
// with "platform" built, "platform" still gives true and any other text false.
bool SetPrefix(std::string prefix) {
  std::lock_guard lock(PrefixMutex());
  if (Built()) return PrefixText() == prefix;
  PrefixText() = std::move(prefix);
  return true;
}

std::string Prefix() {
  std::lock_guard lock(PrefixMutex());
  return PrefixText();
}

std::shared_ptr<prometheus::Registry> Registry() {
  // Kept for the life of the process: instruments are counted into from threads that may outlive
  // the static destructors.
  static auto* registry =
      new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
  return *registry;
}

// The static initializer runs once even when several threads arrive together; the others wait
// until the instruments are complete. They are allocated and never deleted, so threads still
// counting during process exit keep a valid object.
const Instruments& Global() {
  static const Instruments* instruments = [] {
    std::string prefix;
    {
      std::lock_guard lock(PrefixMutex());
      // The flag is set and the prefix copied under one lock, so a concurrent SetPrefix either
      // takes effect in the names or sees the flag; it cannot report success for a prefix that was
      // missed.
      Built() = true;
      prefix = PrefixText();
    }
    return new Instruments(Make(*Registry(), prefix));
  }();
  return *instruments;
}

}  // namespace platform::metrics
