#pragma once
// The room of a job worker: how many jobs it holds (queued or being handled) against its
// max_jobs_active, shared by the two roads that bring jobs in, the polling task and the streaming
// task. One lock guards the count, the activation call in flight and the waits of both roads.
//
// The jobs an activation call asks for count against the limit until they arrive or the call
// ends, so that the two roads together never hold more than the limit. When the stream has a job
// for which only that promised room is left, and the call in flight has brought nothing yet, the
// call is cancelled: the gateway pushes to the stream what it would have answered the call with.
//
// Stop ends every wait, cancels the activation call in flight and takes nothing more in; jobs
// still held are given back with Release as their handlers finish or as the queue is emptied.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::flow {

class Admission {
 public:
  // `threshold`: the poller asks for jobs once the jobs held are at most this many.
  Admission(int max_jobs_active, int threshold);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // ---- The polling road.

  // When the jobs held are at most the threshold, promises the free room to an activation call
  // about to be made and returns how many jobs it asks for; else 0, and no call is made.
  int BeginActivation();
  // Told of the call made (so that Stop and the stream can cancel it) and, with nullptr, of its
  // end; false once stopped: the call is not sent.
  bool TrackActivation(grpc::ClientContext* call);
  // A job the call brought: no longer promised, now held. False once stopped: the job is not
  // taken (the engine hands it out again after its job timeout).
  bool TakePolled();
  // The call has ended: its promise is over. True when it was cancelled to make room for the
  // stream.
  bool EndActivation();
  // Waits up to `pause`; with `early`, a job finishing while the jobs held are at most the
  // threshold ends the wait (one that finished since the last wait ends it at once). False once
  // stopped.
  bool WaitToPoll(std::chrono::milliseconds pause, bool early);

  // ---- The streaming road.

  // Before the stream is read: waits until fewer than max_jobs_active are held. False once
  // stopped.
  bool WaitStreamRoom();
  // A job read from the stream: waits for room beside what the activation call in flight may
  // still bring (cancelling that call when it has brought nothing), then holds the job. False once
  // stopped: the job is not taken.
  bool TakeStreamed();
  // Waits up to `pause` (the stream's back-off); false once stopped.
  bool WaitStream(std::chrono::milliseconds pause);

  // ---- Both.

  // `n` jobs are no longer held: handled, or left to the engine.
  void Release(int n = 1);
  // Ends every wait, cancels the activation call in flight, and takes nothing more in.
  void Stop();
  bool stopped() const;
  int held() const;

 private:
  const int max_;
  const int threshold_;
  mutable std::mutex mu_;
  std::condition_variable poll_cv_;    // the poller: a job finished at the threshold, or stop
  std::condition_variable stream_cv_;  // the stream: room, or stop
  int held_ = 0;
  bool stopped_ = false;
  bool finished_signal_ = false;  // a job finished at the threshold since the poller last waited
  // The activation call in flight: jobs asked for and received so far (the rest may still come),
  // whether it was cancelled for the stream, and the call itself.
  int asked_ = 0;
  int received_ = 0;
  bool yielded_ = false;
  grpc::ClientContext* call_ = nullptr;
};

}  // namespace platform::flow
