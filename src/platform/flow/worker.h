#pragma once
// The job worker: one polling task asks the gateway for jobs, one dispatching task hands each
// activated job to a free handler task, and `concurrency` handler tasks run the job function.
//
// The poller keeps at most max_jobs_active jobs held (queued or being handled): it sends an
// activation once the held jobs drop to the poll threshold and asks for the difference. When an
// activation fails it writes one warning line and waits before the next attempt, doubling
// the pause from the poll interval up to max_backoff (with jitter); a success resets the pause.
//
// With options.stream a streaming task also keeps one job stream open, on which the gateway
// pushes jobs as they become activatable; they join the same queue under the same limit. The
// stream is read only while fewer than max_jobs_active jobs are held: a pushed job that finds the
// queue full waits on the stream (gRPC's flow control holds the gateway back), it is never
// dropped. The jobs an activation call in flight asked for count against the limit too; when
// such a call has brought nothing while the stream has a job for its room, the call is cancelled
// (the poller then waits its whole poll interval). A broken stream is opened again after the
// activation's back-off; a gateway that answers UNIMPLEMENTED turns streaming off for the life of
// the worker with one warning line, and polling goes on. Without the option no task, lock or
// count is added.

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
  bool stream = false;      // the worker keeps a job stream (and has not turned streaming off)
  std::string stream_down;  // why the stream is down; empty: it is open
};
// The readiness of ActivationState (see JobWorker::Readiness). Errors: "the job worker has not
// started", "the job worker is stopping", "no activation call has answered yet", the last call's
// error text, "the polling task has not come round for <n> ms", "the job stream is down: <why>".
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
  // for longer than ActivationQuietLimit, and while the job stream is down (from its failure until
  // a stream opened again has brought a job or stayed open for a second).
  Status Readiness() const;
  // Whether the worker still keeps a job stream: false without options.stream and once a gateway
  // without streams has turned it off.
  bool streaming() const;

 private:
  void Poll();
  void Stream();
  void Dispatch();
  void Handle(std::size_t index);
  // Runs one task's body; an exception that escapes it is logged and the task marked as ended.
  void RunTask(const std::string& name, const std::function<void()>& body);
  // Once stopping: the jobs queued but not started are left to the engine's job timeout and no
  // longer held. Called with mu_ held.
  void LeaveQueued();
  // One activation call asking for `max_jobs`. A call cancelled by Drain or Close, or to make
  // room for the stream, succeeds.
  Status Activate(int max_jobs);
  // Queues a job received by an activation call or (`streamed`) on the stream.
  void Admit(Job job, bool streamed);
  // The stream's waits for room: before reading a job (fewer than max_jobs_active held), and
  // with a job read (room beside the jobs an activation call in flight may still bring). False
  // once the worker stops.
  bool StreamReady();
  bool StreamTake(Job job);
  // The pause after one more failure of a road whose undithered pause so far is `base`.
  std::chrono::milliseconds NextBackoff(std::chrono::milliseconds& base);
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
  std::condition_variable stream_cv_;    // the streaming task: room, or stop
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
  // The activation call in flight: jobs asked for and received so far (the rest may still come),
  // and whether it was cancelled to make room for the stream.
  int activation_asked_ = 0;
  int activation_received_ = 0;
  bool activation_yielded_ = false;
  // The job stream.
  grpc::ClientContext* stream_call_ = nullptr;  // the stream open, for cancelling
  bool stream_off_ = false;                     // a gateway without streams turned it off
  bool stream_received_ = false;                // the open stream has brought a job
  std::string stream_failure_;                  // why the last stream ended; empty: it did not fail
  // When the last stream call was made; the epoch while none has been.
  std::chrono::steady_clock::time_point stream_opened_at_{};
  std::chrono::milliseconds stream_backoff_base_{0};
  // For Liveness and Readiness.
  bool started_ = false;
  std::string ended_task_;  // the first task that ended while the worker was running
  bool activation_succeeded_ = false;
  std::string activation_failure_;  // empty: the last activation call succeeded
  std::chrono::steady_clock::time_point last_poll_{};

  std::thread poller_;
  std::thread streamer_;
  std::thread dispatcher_;
  std::vector<std::thread> handlers_;
  std::vector<bool> handler_busy_;
};

}  // namespace platform::flow
