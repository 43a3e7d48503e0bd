#pragma once
// The polling road of a job worker: its task sends an activation call once the jobs held drop to
// the poll threshold, asking for the free room, and queues every job the call brings. When an
// activation fails it writes one warning line and waits before the next attempt, doubling the
// pause from the poll interval up to max_backoff (with jitter); a success resets the pause. A call
// cancelled to make room for the stream counts as a success, and the poller then waits its whole
// poll interval: the stream is bringing the jobs.

#include <chrono>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/flow/admission.h"
#include "platform/flow/job_client.h"
#include "platform/flow/job_queue.h"
#include "platform/flow/zeebe.h"

namespace platform::flow {

// The pause after one more failure of a road (polling or streaming) whose undithered pause so far
// is `base`: the poll interval first, then doubled up to options.max_backoff, each with ±20%
// jitter, never above max_backoff.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds& base,
                                      const WorkerOptions& options);

class Poller {
 public:
  Poller(Client& client, const WorkerOptions& options, Admission& admission, JobQueue& queue);
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The polling task's body: runs until the admission stops.
  void Run();

  // What readiness is judged on.
  struct State {
    bool succeeded = false;  // an activation call has succeeded
    std::string failure;     // the last call's error; empty when it succeeded
    std::chrono::steady_clock::time_point last_round;  // when the task last came round
  };
  State state() const;

 private:
  // One activation call asking for `max_jobs`. A call cancelled by a stop, or to make room for
  // the stream, succeeds.
  Status Activate(int max_jobs);
  void CameRound();

  Client& client_;
  const WorkerOptions& options_;
  Admission& admission_;
  JobQueue& queue_;
  std::chrono::milliseconds backoff_{0};       // 0: the last activation succeeded
  std::chrono::milliseconds backoff_base_{0};  // backoff_ before jitter
  mutable std::mutex mu_;                      // guards state_
  State state_;
};

}  // namespace platform::flow
