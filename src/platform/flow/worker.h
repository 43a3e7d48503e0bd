#pragma once
// The job worker: `concurrency` handler tasks run the job function on the jobs that two roads
// bring in, the polling task (poller.h) and, with options.stream, the streaming task
// (streamer.h). The roads share one Admission (admission.h): the jobs held, queued or being
// handled, never exceed max_jobs_active, counting the jobs an activation call in flight may still
// bring. Both roads push into one JobQueue (job_queue.h), which every handler task pops from.
//
// The poller sends an activation once the held jobs drop to the poll threshold and asks for the
// difference; when an activation fails it writes one warning line and waits before the next
// attempt, doubling the pause from the poll interval up to max_backoff (with jitter); a success
// resets the pause. The stream is read only while fewer than max_jobs_active jobs are held: a
// pushed job that finds no room waits on the stream, it is never dropped; when an activation call
// in flight has brought nothing while the stream has a job for its room, the call is cancelled
// (the poller then waits its whole poll interval). A broken stream is opened again after the
// activation's back-off; a gateway that answers UNIMPLEMENTED turns streaming off for the life of
// the worker with one warning line, and polling goes on. Without the option no task is added.
//
// Every activation request and job stream names options.tenant_ids (none when empty: the engine
// then hands out the jobs of its default tenant only).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/flow/admission.h"
#include "platform/flow/job.h"
#include "platform/flow/job_queue.h"
#include "platform/flow/poller.h"
#include "platform/flow/streamer.h"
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
  void Handle(std::size_t index);
  // Runs one task's body; an exception that escapes it is logged and the task marked as ended.
  void RunTask(const std::string& name, const std::function<void()>& body);
  // Drain's and Close's first steps: the stream is cancelled (no job is pushed to a worker that
  // stops), the queued jobs are left to the engine's job timeout and no longer held, the
  // activation call in flight is cancelled and every wait of the roads ends.
  void Stop();

  const std::shared_ptr<Client> client_;
  const WorkerOptions options_;
  const JobFunc fn_;
  Admission admission_;
  JobQueue queue_;
  Poller poller_;
  std::unique_ptr<Streamer> streamer_;  // only with options.stream

  mutable std::mutex mu_;  // guards the members below
  bool started_ = false;
  bool draining_ = false;
  bool closed_ = false;
  std::string ended_task_;  // the first task that ended while the worker was running
  std::thread poll_task_;
  std::thread stream_task_;
  std::vector<std::thread> handlers_;
};

}  // namespace platform::flow
