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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/flow/job.h"
#include "platform/flow/zeebe.h"

namespace platform::flow {

// What the worker's readiness is judged on.
struct ActivationState {
  bool started = false;
  bool stopping = false;
  bool succeeded = false;  // an activation call has succeeded
  // The error of the last activation call; empty when it succeeded.
  std::string failure;
  std::chrono::milliseconds since_poll{0};  // since the polling task last came round
};
// The readiness of ActivationState (see JobWorker::Readiness). Errors: "the job worker has not
// started", "the job worker is stopping", "no activation call has answered yet", the last call's
// error text, "the polling task has not come round for <n> ms".
Status ActivationReadiness(const ActivationState& state, std::chrono::milliseconds quiet_limit);
// The longest the polling task stays away while the worker is sound: one activation call that
// runs to its deadline, the wait before the next, and a margin for a loaded machine.
std::chrono::milliseconds ActivationQuietLimit(const WorkerOptions& options);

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

  // Liveness: fails once the worker is closed, or when one of its tasks has ended while it was
  // not stopping (a task that threw), naming it.
  Status Liveness() const;
  // Readiness: fails while the worker stops, until an activation call has succeeded, when the
  // last activation call failed (with its error), and when the polling task has not come round
  // for longer than ActivationQuietLimit.
  Status Readiness() const;

 private:
  void Poll();
  void Dispatch();
  void Handle(std::size_t index);
  // Runs one task's body; an exception that escapes it is logged and the task marked as ended.
  void RunTask(const std::string& name, const std::function<void()>& body);
  // Once stopping: the jobs queued but not started are left to the engine's job timeout and no
  // longer held. Called with mu_ held.
  void LeaveQueued();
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
  // For Liveness and Readiness.
  bool started_ = false;
  std::string ended_task_;  // the first task that ended while the worker was running
  bool activation_succeeded_ = false;
  std::string activation_failure_;  // empty: the last activation call succeeded
  std::chrono::steady_clock::time_point last_poll_{};

  std::thread poller_;
  std::thread dispatcher_;
  std::vector<std::thread> handlers_;
  std::vector<bool> handler_busy_;
};

}  // namespace platform::flow
