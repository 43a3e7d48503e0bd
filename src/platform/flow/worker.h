#pragma once
// The job worker: one polling task asks the gateway for jobs, one dispatching task hands each
// activated job to a free handler task, and `concurrency` handler tasks run the job function.
//
// The poller keeps at most max_jobs_active jobs held (queued or being handled): it sends an
// activation once the held jobs drop to the poll threshold and asks for the difference. When an
// activation fails it writes one plain-logger line and waits before the next attempt, doubling
// the pause from the poll interval up to max_backoff (with jitter); a success resets the pause.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/flow/job.h"
#include "platform/flow/zeebe.h"

namespace platform::flow {

class JobWorker : public std::enable_shared_from_this<JobWorker> {
 public:
  // Use Client::NewJobWorker.
  JobWorker(std::shared_ptr<Client> client, WorkerOptions options, JobFunc fn);
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Starts the tasks. Called once by Client::NewJobWorker. The tasks keep the worker alive until
  // it is closed.
  void Start();

  // Stops asking for jobs and starting queued ones, then waits until every job being handled has
  // finished, but no longer than `per_job_limit` counted from the start of the job that started
  // last. Returns true when all of them finished. Queued jobs are never started; the engine hands
  // them out again after their job timeout.
  bool Drain(std::chrono::milliseconds per_job_limit);

  // Stops every task. A handler task still running its job is left to finish on its own.
  void Close();

  const WorkerOptions& options() const { return options_; }
  // Jobs held (queued plus being handled) and jobs being handled right now.
  int held() const;
  int running() const;

 private:
  void Poll();
  void Dispatch();
  void Handle(std::size_t index);
  // One activation call asking for `max_jobs`. A call cancelled by Drain or Close succeeds.
  Status Activate(int max_jobs);
  // The pause after one more failed activation.
  std::chrono::milliseconds NextBackoff();
  bool stopping() const { return closed_ || draining_; }

  const std::shared_ptr<Client> client_;
  const WorkerOptions options_;
  const JobFunc fn_;
  const int threshold_;

  mutable std::mutex mu_;
  std::condition_variable poll_cv_;      // the poller: a job finished, or stop
  std::condition_variable dispatch_cv_;  // the dispatcher: a job arrived, a handler is free
  std::condition_variable handler_cv_;   // handler tasks: a job is ready for them
  std::condition_variable drained_cv_;   // Drain: a job finished
  std::deque<Job> queued_;               // activated, not yet dispatched
  std::deque<Job> ready_;                // dispatched, not yet taken by a handler
  int held_ = 0;
  int running_ = 0;
  int idle_handlers_ = 0;
  bool draining_ = false;
  bool closed_ = false;
  bool finished_signal_ = false;
  std::chrono::steady_clock::time_point last_start_{};
  grpc::ClientContext* activation_ = nullptr;  // the activation call in flight, for cancelling
  std::chrono::milliseconds backoff_{0};       // 0: the last activation succeeded
  std::chrono::milliseconds backoff_base_{0};  // backoff_ before jitter

  std::thread poller_;
  std::thread dispatcher_;
  std::vector<std::thread> handlers_;
  std::vector<bool> handler_busy_;
};

}  // namespace platform::flow
