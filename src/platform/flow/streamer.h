#pragma once
// The streaming road of a job worker: its task keeps one job stream open, on which the gateway
// pushes jobs as they become activatable, and queues them beside the polled ones under the same
// limit (Admission). The stream is read only while fewer than max_jobs_active jobs are held: a
// pushed job that finds no room waits on the stream (gRPC's flow control holds the gateway back),
// it is never dropped. A broken stream is opened again after a back-off (NextBackoff); one whose
// lifetime (stream_timeout) is over, at once. A gateway that answers UNIMPLEMENTED turns streaming
// off for the life of the worker with one warning line, and polling goes on.

#include <chrono>
#include <mutex>
#include <string>

#include "platform/flow/admission.h"
#include "platform/flow/job_client.h"
#include "platform/flow/job_queue.h"
#include "platform/flow/zeebe.h"

namespace platform::flow {

class Streamer {
 public:
  Streamer(Client& client, const WorkerOptions& options, Admission& admission, JobQueue& queue);
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // The streaming task's body: runs until Stop, or until a gateway without streams turns
  // streaming off. Its waits end when the admission stops.
  void Run();
  // Cancels the open stream; none is opened any more.
  void Stop();

  // False once a gateway without streams has turned streaming off.
  bool on() const;
  // Why the stream is down: from no stream opened yet, and from a failure until a stream opened
  // again has brought a job or stayed open for a second; empty while it is up.
  std::string down() const;

 private:
  bool stopped() const;

  Client& client_;
  const WorkerOptions& options_;
  Admission& admission_;
  JobQueue& queue_;
  std::chrono::milliseconds backoff_base_{0};  // only the streaming task
  mutable std::mutex mu_;                      // guards the members below
  bool stopped_ = false;
  grpc::ClientContext* call_ = nullptr;  // the stream open, for cancelling
  bool off_ = false;                     // a gateway without streams turned it off
  bool received_ = false;                // the open stream has brought a job
  std::string failure_;                  // why the last stream ended; empty: it did not fail
  // When the last stream call was made; the epoch while none has been.
  std::chrono::steady_clock::time_point opened_at_{};
};

}  // namespace platform::flow
