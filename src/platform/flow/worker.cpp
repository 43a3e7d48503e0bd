/*
 * Ties the polling task, the optional streaming task and the handler tasks to one queue and one
 * admission count, and reports on their health. Start launches the threads, each holding a shared
 * pointer to the worker; Handle takes jobs from the queue, runs the job function and gives the
 * admission slot back. Drain stops the intake and waits for running jobs, while Close stops it and
 * settles the threads. Flags and the first ended task are guarded by mu_, which is not held while
 * a job runs or a thread is joined.
 */
#include "platform/flow/worker.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::flow {

// The first matching reason wins, so a stopping worker reports that rather than the failures its
// stop may bring about.
Status ActivationReadiness(const ActivationState& state, std::chrono::milliseconds quiet_limit) {
  if (!state.started) return Error("the job worker has not started");
  if (state.stopping) return Error("the job worker is stopping");
  if (!state.failure.empty()) return Error(state.failure);
  if (!state.succeeded) return Error("no activation call has answered yet");
  if (state.since_poll > quiet_limit) {
    return Errorf("the polling task has not come round for {} ms", state.since_poll.count());
  }
  if (state.stream && !state.stream_down.empty()) {
    return Errorf("the job stream is down: {}", state.stream_down);
  }
  return Status::Ok();
}

// Allows one whole call, one poll interval and 10 s of slack: a deadline of 20 s and an interval
// of 1 s give 31 s.
std::chrono::milliseconds ActivationQuietLimit(const WorkerOptions& options) {
  return options.call_deadline + options.poll_interval + std::chrono::seconds(10);
}

// Later members read client_ and options_, since the parameters have been moved from. The poll
// threshold is a share of the limit, rounded: 32 jobs at 0.3 give 9.6, so 10.
JobWorker::JobWorker(std::shared_ptr<Client> client, WorkerOptions options, JobFunc fn)
    : client_(std::move(client)),
      options_(std::move(options)),
      fn_(std::move(fn)),
      admission_(options_.max_jobs_active,
                 static_cast<int>(std::lround(options_.max_jobs_active * options_.poll_threshold))),
      queue_(options_.concurrency),
      poller_(*client_, options_, admission_, queue_),
      streamer_(options_.stream ? std::make_unique<Streamer>(*client_, options_, admission_, queue_)
                                : nullptr) {}

JobWorker::~JobWorker() {
  // Only reached when no task holds the worker any more, i.e. never started or closed.
  for (auto* t : {&poll_task_, &stream_task_}) {
    // Destroying a joinable std::thread terminates the process. Joining is no option, as the last
    // reference may be dropped on one of these very threads.
    if (t->joinable()) t->detach();
  }
  for (auto& t : handlers_) {
    if (t.joinable()) t.detach();
  }
}

// The worker must be owned by a shared_ptr, or shared_from_this throws. A joinable poll_task_
// marks an earlier start, so a second call does nothing.
void JobWorker::Start() {
  auto self = shared_from_this();
  std::lock_guard lock(mu_);
  if (closed_ || poll_task_.joinable()) return;
  started_ = true;
  for (int i = 0; i < options_.concurrency; ++i) {
    handlers_.emplace_back([self, i] {
      self->RunTask(fmt::format("handler {}", i),
                    [&] { self->Handle(static_cast<std::size_t>(i)); });
    });
  }
  poll_task_ = std::thread([self] { self->RunTask("polling", [&] { self->poller_.Run(); }); });
  if (streamer_) {
    stream_task_ =
        std::thread([self] { self->RunTask("streaming", [&] { self->streamer_->Run(); }); });
  }
}

// An exception leaving a thread's function would terminate the process. Here it ends just that
// task, and the first such end makes Liveness fail from then on.
void JobWorker::RunTask(const std::string& name, const std::function<void()>& body) {
  std::string why;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  log::Errorf("the {} task of the worker for {} has ended: {}", name, options_.type, why);
  std::lock_guard lock(mu_);
  if (ended_task_.empty()) ended_task_ = fmt::format("the {} task has ended: {}", name, why);
}

Status JobWorker::Liveness() const {
  std::lock_guard lock(mu_);
  if (closed_) return Error("the job worker is closed");
  if (!ended_task_.empty()) return Error(ended_task_);
  return Status::Ok();
}

Status JobWorker::Readiness() const {
  ActivationState state;
  {
    std::lock_guard lock(mu_);
    state.started = started_;
    state.stopping = closed_ || draining_;
  }
  const Poller::State polled = poller_.state();
  state.succeeded = polled.succeeded;
  state.failure = polled.failure;
  state.since_poll = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - polled.last_round);
  // Once the gateway has turned streaming off, readiness rests on polling alone.
  state.stream = streaming();
  if (state.stream) state.stream_down = streamer_->down();
  return ActivationReadiness(state, ActivationQuietLimit(options_));
}

bool JobWorker::streaming() const { return streamer_ && streamer_->on(); }

int JobWorker::held() const { return admission_.held(); }

int JobWorker::running() const { return queue_.running(); }

void JobWorker::Handle(std::size_t index) {
  const metrics::Instruments& m = metrics::Global();
  while (std::optional<Job> job = queue_.Take(index)) {
    m.worker_jobs_running.Inc();
    // A throwing handler is only logged; the slot and the queue entry below are still given back,
    // so the task goes on with the next job.
    try {
      fn_(*client_, *job);
    } catch (const std::exception& e) {
      log::Errorf("job {} of type {}: handler threw: {}", job->Key, job->Type, e.what());
    } catch (...) {
      log::Errorf("job {} of type {}: handler threw", job->Key, job->Type);
    }
    m.worker_jobs_running.Dec();
    // Released before Done, so that a handler the queue counts as idle no longer holds a slot.
    admission_.Release();
    queue_.Done(index);
  }
}

void JobWorker::Stop() {
  if (streamer_) streamer_->Stop();
  // The queue first, so that no handler task starts a queued job meanwhile.
  const int left = queue_.Close();
  admission_.Stop();
  // Jobs left in the queue will never reach Handle, which would have released their slots.
  admission_.Release(left);
}

// Leaves closed_ unset and joins nothing, so Close still has to follow.
bool JobWorker::Drain(std::chrono::milliseconds per_job_limit) {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
  }
  Stop();
  return queue_.WaitIdle(per_job_limit);
}

void JobWorker::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  Stop();
  // Taken after Stop: with the queue closed, a handler seen idle cannot become busy again, and
  // joining it is short.
  const std::vector<bool> busy = queue_.busy();
  const auto me = std::this_thread::get_id();
  auto finish = [me](std::thread& t, bool wait) {
    if (!t.joinable()) return;
    // A job function may call Close on its own handler thread, and a thread cannot join itself.
    // Detached tasks keep the worker alive through their shared pointer.
    if (wait && t.get_id() != me) {
      t.join();
    } else {
      t.detach();
    }
  };
  // The tasks were started under the lock; Close never runs before Start has returned.
  finish(poll_task_, true);
  finish(stream_task_, true);
  // A handler task still in its job cannot take another one now; it ends after that job.
  for (std::size_t i = 0; i < handlers_.size(); ++i) finish(handlers_[i], !busy[i]);
}

}  // namespace platform::flow
