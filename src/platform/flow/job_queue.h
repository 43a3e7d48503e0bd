#pragma once
// The jobs a worker holds, between the road that brought them and the handler task that runs
// them: one queue that every handler task pops from, and the jobs being handled. A handler task
// that finishes a job takes the next one itself; no task hands jobs out.
//
// Close stops the queue: the jobs waiting in it are dropped (the engine hands them out again after
// their job timeout), Take answers nothing any more, and Push refuses; the jobs being handled run
// to their end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/flow/job.h"
#include "platform/metrics/metrics.h"

namespace platform::flow {

// Stamps a job just received from the gateway with the moment (Job::Received, Job::ReceivedAtMs)
// and counts it for the road that brought it.
void Received(Job& job, metrics::Road road);

class JobQueue {
 public:
  // `handlers`: the handler tasks, numbered from 0.
  explicit JobQueue(int handlers);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues a job for the next free handler task; false once closed (the job is not queued).
  bool Push(Job job);
  // Handler task `handler` waits for the next job and is busy with it from then on; nullopt once
  // the queue is closed.
  std::optional<Job> Take(std::size_t handler);
  // Handler task `handler` has finished its job.
  void Done(std::size_t handler);

  // Closes the queue; returns the number of jobs dropped from it.
  int Close();
  // Waits until no job is being handled, but no longer than `per_job_limit` from the start of the
  // job that started last; true when none is.
  bool WaitIdle(std::chrono::milliseconds per_job_limit);

  int running() const;
  // Which handler tasks are busy with a job.
  std::vector<bool> busy() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_cv_;  // handler tasks: a job is queued, or the queue closed
  std::condition_variable idle_cv_;   // WaitIdle: a job finished
  std::deque<Job> queued_;
  std::vector<bool> busy_;
  int running_ = 0;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_start_{};
};

}  // namespace platform::flow
