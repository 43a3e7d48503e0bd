#include "platform/flow/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::flow {
namespace {

// A stream opened again counts as up once it has stayed open this long (or brought a job): a
// gateway that refuses streams refuses at once.
constexpr auto kStreamSettled = std::chrono::seconds(1);

}  // namespace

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

std::chrono::milliseconds ActivationQuietLimit(const WorkerOptions& options) {
  return options.call_deadline + options.poll_interval + std::chrono::seconds(10);
}

JobWorker::JobWorker(std::shared_ptr<Client> client, WorkerOptions options, JobFunc fn)
    : client_(std::move(client)),
      options_(std::move(options)),
      fn_(std::move(fn)),
      threshold_(
          static_cast<int>(std::lround(options_.max_jobs_active * options_.poll_threshold))) {}

JobWorker::~JobWorker() {
  // Only reached when no task holds the worker any more, i.e. never started or closed.
  for (auto* t : {&poller_, &streamer_, &dispatcher_}) {
    if (t->joinable()) t->detach();
  }
  for (auto& t : handlers_) {
    if (t.joinable()) t.detach();
  }
}

void JobWorker::Start() {
  auto self = shared_from_this();
  std::lock_guard lock(mu_);
  if (closed_ || poller_.joinable()) return;
  handler_busy_.assign(options_.concurrency, false);
  started_ = true;
  last_poll_ = std::chrono::steady_clock::now();
  for (int i = 0; i < options_.concurrency; ++i) {
    handlers_.emplace_back([self, i] {
      self->RunTask(fmt::format("handler {}", i),
                    [&] { self->Handle(static_cast<std::size_t>(i)); });
    });
  }
  dispatcher_ = std::thread([self] { self->RunTask("dispatching", [&] { self->Dispatch(); }); });
  poller_ = std::thread([self] { self->RunTask("polling", [&] { self->Poll(); }); });
  if (options_.stream) {
    streamer_ = std::thread([self] { self->RunTask("streaming", [&] { self->Stream(); }); });
  }
}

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
    state.stopping = stopping();
    state.succeeded = activation_succeeded_;
    state.failure = activation_failure_;
    const auto now = std::chrono::steady_clock::now();
    state.since_poll = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_poll_);
    state.stream = options_.stream && !stream_off_;
    if (state.stream) {
      if (stream_opened_at_ == std::chrono::steady_clock::time_point{}) {
        state.stream_down = "no stream has been opened yet";
      } else if (!stream_failure_.empty()) {
        // Down between a failure and the next stream's proof that it works.
        const bool settled =
            stream_call_ && (stream_received_ || now - stream_opened_at_ >= kStreamSettled);
        if (!settled) state.stream_down = stream_failure_;
      }
    }
  }
  return ActivationReadiness(state, ActivationQuietLimit(options_));
}

bool JobWorker::streaming() const {
  std::lock_guard lock(mu_);
  return options_.stream && !stream_off_;
}

int JobWorker::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int JobWorker::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::chrono::milliseconds JobWorker::NextBackoff(std::chrono::milliseconds& base) {
  base = base.count() == 0 ? options_.poll_interval : std::min(base * 2, options_.max_backoff);
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  auto pause = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(base.count()) * jitter(rng)));
  return std::clamp(pause, std::chrono::milliseconds(1), options_.max_backoff);
}

void JobWorker::Poll() {
  const metrics::Instruments& m = metrics::Global();
  std::unique_lock lock(mu_);
  while (!stopping()) {
    last_poll_ = std::chrono::steady_clock::now();
    bool yielded = false;
    if (held_ <= threshold_) {
      int max_jobs = options_.max_jobs_active - held_;
      activation_asked_ = max_jobs;
      activation_received_ = 0;
      activation_yielded_ = false;
      lock.unlock();
      Status status = Activate(max_jobs);
      lock.lock();
      yielded = activation_yielded_;
      activation_asked_ = activation_received_ = 0;
      if (options_.stream) stream_cv_.notify_all();
      last_poll_ = std::chrono::steady_clock::now();
      if (status.ok()) {
        backoff_ = backoff_base_ = std::chrono::milliseconds(0);
        activation_succeeded_ = true;
        activation_failure_.clear();
        m.worker_activation_backoff.Set(0);
      } else {
        backoff_ = NextBackoff(backoff_base_);
        // Every activation error names its cause; the fallback keeps the check from passing.
        activation_failure_ =
            status.message().empty() ? "the activation call failed" : status.message();
        m.worker_activation_failures.Inc();
        m.worker_activation_backoff.Set(std::chrono::duration<double>(backoff_).count());
        log::WithContext(Context::Background())
            .Warnf("activating jobs of type {} for worker {} failed, next attempt in {} ms: {}",
                   options_.type, options_.name, backoff_.count(), status.message());
      }
    }
    if (stopping()) break;
    if (backoff_.count() > 0) {
      // A gateway that failed gets its whole pause, however many jobs finish meanwhile.
      poll_cv_.wait_for(lock, backoff_, [this] { return stopping(); });
    } else if (yielded) {
      // The stream is bringing the jobs: asking at every finished job would only be cancelled
      // again.
      poll_cv_.wait_for(lock, options_.poll_interval, [this] { return stopping(); });
    } else {
      poll_cv_.wait_for(lock, options_.poll_interval,
                        [this] { return stopping() || finished_signal_; });
    }
    finished_signal_ = false;
  }
}

Status JobWorker::Activate(int max_jobs) {
  gateway_protocol::ActivateJobsRequest request;
  request.set_type(options_.type);
  request.set_worker(options_.name);
  request.set_timeout(options_.job_timeout.count());
  request.set_maxjobstoactivate(max_jobs);
  for (const auto& name : options_.fetch_variables) request.add_fetchvariable(name);
  request.set_requesttimeout(options_.request_timeout.count());
  // Drain and Close cancel the call in flight; none is sent once the worker stops.
  auto track = [this](grpc::ClientContext* call) {
    std::lock_guard lock(mu_);
    if (call && stopping()) return false;
    activation_ = call;
    // A job of the stream may be waiting for this call's room since before it could be
    // cancelled.
    if (call && options_.stream) stream_cv_.notify_all();
    return true;
  };
  const auto deadline = std::chrono::system_clock::now() + options_.call_deadline;
  Status status = client_->ActivateJobs(
      deadline, request, [this](Job job) { Admit(std::move(job), false); }, track);

  std::lock_guard lock(mu_);
  if (stopping() || activation_yielded_) return Status::Ok();
  return status;
}

void JobWorker::Admit(Job job, bool streamed) {
  const metrics::Instruments& m = metrics::Global();
  job.Received = std::chrono::steady_clock::now();
  job.ReceivedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  m.activated(streamed ? metrics::Road::kStream : metrics::Road::kPoll).Inc();
  std::lock_guard lock(mu_);
  if (streamed) {
    stream_received_ = true;
  } else {
    ++activation_received_;
  }
  // Jobs arriving after a stop are left to the engine's job timeout.
  if (stopping()) return;
  queued_.push_back(std::move(job));
  ++held_;
  m.worker_jobs_held.Inc();
  dispatch_cv_.notify_one();
}

bool JobWorker::StreamReady() {
  std::unique_lock lock(mu_);
  stream_cv_.wait(lock, [this] { return stopping() || held_ < options_.max_jobs_active; });
  return !stopping();
}

bool JobWorker::StreamTake(Job job) {
  {
    std::unique_lock lock(mu_);
    while (!stopping()) {
      const int in_flight = activation_asked_ > 0 ? activation_asked_ - activation_received_ : 0;
      if (held_ + in_flight < options_.max_jobs_active) break;
      // The room is promised to an activation call. One still waiting with nothing brought is
      // cancelled: the gateway pushes to the stream what it would have answered with.
      if (held_ < options_.max_jobs_active && activation_ && activation_received_ == 0 &&
          !activation_yielded_) {
        activation_yielded_ = true;
        activation_->TryCancel();
      }
      stream_cv_.wait(lock);
    }
    if (stopping()) return false;
  }
  Admit(std::move(job), true);
  return true;
}

void JobWorker::Stream() {
  const metrics::Instruments& m = metrics::Global();
  gateway_protocol::StreamActivatedJobsRequest request;
  request.set_type(options_.type);
  request.set_worker(options_.name);
  request.set_timeout(options_.job_timeout.count());
  for (const auto& name : options_.fetch_variables) request.add_fetchvariable(name);

  // Drain and Close cancel the stream; none is opened once the worker stops.
  auto track = [this](grpc::ClientContext* call) {
    std::lock_guard lock(mu_);
    if (call && stopping()) return false;
    stream_call_ = call;
    if (call) {
      stream_received_ = false;
      stream_opened_at_ = std::chrono::steady_clock::now();
    }
    return true;
  };
  std::unique_lock lock(mu_);
  for (bool first = true; !stopping(); first = false) {
    if (!first) m.worker_stream_reconnects.Inc();
    lock.unlock();
    const auto opened = std::chrono::steady_clock::now();
    const auto deadline = options_.stream_timeout.count() > 0
                              ? std::chrono::system_clock::now() + options_.stream_timeout
                              : std::chrono::system_clock::time_point::max();
    grpc::StatusCode code = grpc::StatusCode::OK;
    Status status = client_->StreamJobs(
        deadline, request, [this] { return StreamReady(); },
        [this](Job job) { return StreamTake(std::move(job)); }, track, &code);
    lock.lock();
    if (stopping()) break;
    if (code == grpc::StatusCode::UNIMPLEMENTED) {
      stream_off_ = true;
      lock.unlock();
      log::WithContext(Context::Background())
          .Warnf(
              "the gateway {} does not stream jobs ({}): streaming is off until the service "
              "restarts, jobs of type {} are polled",
              client_->address(), status.message(), options_.type);
      return;
    }
    // The lifetime set for the stream is over: open the next one at once.
    if (code == grpc::StatusCode::DEADLINE_EXCEEDED && options_.stream_timeout.count() > 0 &&
        std::chrono::system_clock::now() >= deadline) {
      stream_backoff_base_ = std::chrono::milliseconds(0);
      stream_failure_.clear();
      continue;
    }
    if (stream_received_ || std::chrono::steady_clock::now() - opened >= kStreamSettled) {
      stream_backoff_base_ = std::chrono::milliseconds(0);
    }
    stream_failure_ = status.ok()                ? "the gateway ended the stream"
                      : status.message().empty() ? "the stream failed"
                                                 : status.message();
    const auto pause = NextBackoff(stream_backoff_base_);
    log::WithContext(Context::Background())
        .Warnf("the job stream of type {} for worker {} ended, reopening in {} ms: {}",
               options_.type, options_.name, pause.count(), stream_failure_);
    stream_cv_.wait_for(lock, pause, [this] { return stopping(); });
  }
}

void JobWorker::Dispatch() {
  std::unique_lock lock(mu_);
  while (true) {
    dispatch_cv_.wait(lock,
                      [this] { return stopping() || (!queued_.empty() && idle_handlers_ > 0); });
    if (stopping()) return;
    ready_.push_back(std::move(queued_.front()));
    queued_.pop_front();
    --idle_handlers_;
    handler_cv_.notify_one();
  }
}

void JobWorker::Handle(std::size_t index) {
  const metrics::Instruments& m = metrics::Global();
  std::unique_lock lock(mu_);
  ++idle_handlers_;
  dispatch_cv_.notify_one();
  while (true) {
    handler_cv_.wait(lock, [this] { return stopping() || !ready_.empty(); });
    if (stopping()) return;
    Job job = std::move(ready_.front());
    ready_.pop_front();
    // A handler that finishes while jobs are queued takes the next one itself rather than going
    // idle and waiting for the dispatcher to hand it over: one thread wake-up less per job.
    while (true) {
      ++running_;
      handler_busy_[index] = true;
      last_start_ = std::chrono::steady_clock::now();
      lock.unlock();
      m.worker_jobs_running.Inc();

      try {
        fn_(*client_, job);
      } catch (const std::exception& e) {
        log::Errorf("job {} of type {}: handler threw: {}", job.Key, job.Type, e.what());
      } catch (...) {
        log::Errorf("job {} of type {}: handler threw", job.Key, job.Type);
      }

      m.worker_jobs_running.Dec();
      m.worker_jobs_held.Dec();
      lock.lock();
      --running_;
      --held_;
      handler_busy_[index] = false;
      if (options_.stream) stream_cv_.notify_all();
      // The poller waits for room below the threshold; waking it earlier changes nothing.
      if (held_ <= threshold_) {
        finished_signal_ = true;
        poll_cv_.notify_one();
      }
      drained_cv_.notify_all();
      if (stopping() || queued_.empty()) break;
      job = std::move(queued_.front());
      queued_.pop_front();
    }
    if (stopping()) return;
    ++idle_handlers_;
  }
}

void JobWorker::LeaveQueued() {
  const std::size_t left = queued_.size() + ready_.size();
  if (left == 0) return;
  queued_.clear();
  ready_.clear();
  held_ -= static_cast<int>(left);
  metrics::Global().worker_jobs_held.Dec(static_cast<double>(left));
}

bool JobWorker::Drain(std::chrono::milliseconds per_job_limit) {
  std::unique_lock lock(mu_);
  draining_ = true;
  // The stream first: no job is pushed to a worker that stops.
  if (stream_call_) stream_call_->TryCancel();
  LeaveQueued();
  if (activation_) activation_->TryCancel();
  stream_cv_.notify_all();
  poll_cv_.notify_all();
  dispatch_cv_.notify_all();
  handler_cv_.notify_all();
  if (running_ == 0) return true;
  return drained_cv_.wait_until(lock, last_start_ + per_job_limit,
                                [this] { return running_ == 0; });
}

void JobWorker::Close() {
  std::vector<bool> busy;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (stream_call_) stream_call_->TryCancel();
    LeaveQueued();
    if (activation_) activation_->TryCancel();
    stream_cv_.notify_all();
    poll_cv_.notify_all();
    dispatch_cv_.notify_all();
    handler_cv_.notify_all();
    drained_cv_.notify_all();
    busy = handler_busy_;
  }
  const auto me = std::this_thread::get_id();
  auto finish = [me](std::thread& t, bool wait) {
    if (!t.joinable()) return;
    if (wait && t.get_id() != me) {
      t.join();
    } else {
      t.detach();
    }
  };
  finish(poller_, true);
  finish(streamer_, true);
  finish(dispatcher_, true);
  // A handler task still in its job cannot take another one now; it ends after that job.
  for (std::size_t i = 0; i < handlers_.size(); ++i) finish(handlers_[i], !busy[i]);
}

}  // namespace platform::flow
