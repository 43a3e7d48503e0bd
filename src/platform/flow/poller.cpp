/*
 * Keeps the job queue supplied by asking the gateway for jobs in a loop until admission stops.
 * Each round learns from admission how many jobs to request, sends one activation if that number
 * is positive, and queues the jobs it brings; the outcome then decides how long the loop waits.
 * The last round and the last failure are kept under a mutex for readers of state().
 */
#include "platform/flow/poller.h"

#include <algorithm>
#include <random>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::flow {

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds& base,
                                      const WorkerOptions& options) {
  // The base doubles without the jitter, so random spread does not build up over attempts. With
  // the default options it runs 100, 200, 400 and so on to 3200, then stays at 5000 ms.
  base = base.count() == 0 ? options.poll_interval : std::min(base * 2, options.max_backoff);
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  auto pause = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(base.count()) * jitter(rng)));
  // Jitter can overshoot the limit: a base of 5000 ms may give nearly 6000, which is cut to 5000.
  // The floor of 1 ms matters because Run takes a pause of zero for no failure.
  return std::clamp(pause, std::chrono::milliseconds(1), options.max_backoff);
}

Poller::Poller(Client& client, const WorkerOptions& options, Admission& admission, JobQueue& queue)
    : client_(client), options_(options), admission_(admission), queue_(queue) {
  state_.last_round = std::chrono::steady_clock::now();
}

Poller::State Poller::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Poller::CameRound() {
  std::lock_guard lock(mu_);
  state_.last_round = std::chrono::steady_clock::now();
}

void Poller::Run() {
  const metrics::Instruments& m = metrics::Global();
  while (!admission_.stopped()) {
    CameRound();
    bool yielded = false;
    if (const int asked = admission_.BeginActivation(); asked > 0) {
      Status status = Activate(asked);
      yielded = admission_.EndActivation();
      // A call cut short by a stop or by yielding may end in an error that is no gateway failure,
      // so it must not be counted as one or start a backoff.
      if (admission_.stopped() || yielded) status = Status::Ok();
      // Held to the end of this block and released before the wait below, so that state() is not
      // blocked for the length of a pause.
      std::lock_guard lock(mu_);
      state_.last_round = std::chrono::steady_clock::now();
      if (status.ok()) {
        backoff_ = backoff_base_ = std::chrono::milliseconds(0);
        state_.succeeded = true;
        state_.failure.clear();
        m.worker_activation_backoff.Set(0);
      } else {
        backoff_ = NextBackoff(backoff_base_, options_);
        // Every activation error names its cause; the fallback keeps the check from passing.
        state_.failure = status.message().empty() ? "the activation call failed" : status.message();
        m.worker_activation_failures.Inc();
        m.worker_activation_backoff.Set(std::chrono::duration<double>(backoff_).count());
        log::WithContext(Context::Background())
            .Warnf("activating jobs of type {} for worker {} failed, next attempt in {} ms: {}",
                   options_.type, options_.name, backoff_.count(), status.message());
      }
    }
    if (backoff_.count() > 0) {
      // A gateway that failed gets its whole pause, however many jobs finish meanwhile.
      admission_.WaitToPoll(backoff_, false);
    } else if (yielded) {
      // The stream is bringing the jobs: asking at every finished job would only be cancelled
      // again.
      admission_.WaitToPoll(options_.poll_interval, false);
    } else {
      admission_.WaitToPoll(options_.poll_interval, true);
    }
  }
}

Status Poller::Activate(int max_jobs) {
  gateway_protocol::ActivateJobsRequest request;
  request.set_type(options_.type);
  request.set_worker(options_.name);
  request.set_timeout(options_.job_timeout.count());
  request.set_maxjobstoactivate(max_jobs);
  for (const auto& name : options_.fetch_variables) request.add_fetchvariable(name);
  request.set_requesttimeout(options_.request_timeout.count());
  for (const auto& tenant : options_.tenant_ids) request.add_tenantids(tenant);
  // A stop cancels the call in flight; none is sent once the worker stops.
  auto track = [this](grpc::ClientContext* call) { return admission_.TrackActivation(call); };
  const auto deadline = std::chrono::system_clock::now() + options_.call_deadline;
  return client_.ActivateJobs(
      deadline, request,
      [this](Job job) {
        Received(job, metrics::Road::kPoll);
        // Jobs arriving after a stop are left to the engine's job timeout.
        if (!admission_.TakePolled()) return;
        // A queue closed in the meantime refuses the job, so the place taken for it by TakePolled
        // is given back; otherwise it would stay counted as held.
        if (!queue_.Push(std::move(job))) admission_.Release();
      },
      track);
}

}  // namespace platform::flow
