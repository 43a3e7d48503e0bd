/*
 * Passes jobs from the threads that push them to the handlers that take them, under one mutex.
 * Each successful Take must be matched by one Done with the same handler index, or running_ never
 * returns to zero and WaitIdle runs to its limit.
 */
#include "platform/flow/job_queue.h"

namespace platform::flow {

void Received(Job& job, metrics::Road road) {
  job.Received = std::chrono::steady_clock::now();
  job.ReceivedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  metrics::Global().activated(road).Inc();
}

JobQueue::JobQueue(int handlers) : busy_(static_cast<std::size_t>(handlers), false) {}

bool JobQueue::Push(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queued_.push_back(std::move(job));
  }
  ready_cv_.notify_one();
  return true;
}

std::optional<Job> JobQueue::Take(std::size_t handler) {
  std::unique_lock lock(mu_);
  ready_cv_.wait(lock, [this] { return closed_ || !queued_.empty(); });
  // Close empties queued_ before it wakes the waiters, so front() below would have nothing to read
  // without this return.
  if (closed_) return std::nullopt;
  Job job = std::move(queued_.front());
  queued_.pop_front();
  ++running_;
  busy_[handler] = true;
  last_start_ = std::chrono::steady_clock::now();
  return job;
}

void JobQueue::Done(std::size_t handler) {
  std::lock_guard lock(mu_);
  --running_;
  busy_[handler] = false;
  idle_cv_.notify_all();
}

int JobQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  const int dropped = static_cast<int>(queued_.size());
  queued_.clear();
  ready_cv_.notify_all();
  idle_cv_.notify_all();
  return dropped;
}

bool JobQueue::WaitIdle(std::chrono::milliseconds per_job_limit) {
  std::unique_lock lock(mu_);
  if (running_ == 0) return true;
  // The end time is fixed on entry, so close the queue first to keep new jobs from starting. With
  // a limit of 10 s and a last start 4 s ago, this waits at most 6 s.
  return idle_cv_.wait_until(lock, last_start_ + per_job_limit, [this] { return running_ == 0; });
}

int JobQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::vector<bool> JobQueue::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace platform::flow
