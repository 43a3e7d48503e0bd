#include "platform/flow/admission.h"

#include "platform/metrics/metrics.h"

namespace platform::flow {

Admission::Admission(int max_jobs_active, int threshold)
    : max_(max_jobs_active), threshold_(threshold) {}

int Admission::BeginActivation() {
  std::lock_guard lock(mu_);
  if (stopped_ || held_ > threshold_ || held_ >= max_) return 0;
  asked_ = max_ - held_;
  received_ = 0;
  yielded_ = false;
  return asked_;
}

bool Admission::TrackActivation(grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  if (call && stopped_) return false;
  call_ = call;
  // A job of the stream may be waiting for this call's room since before it could be cancelled.
  if (call) stream_cv_.notify_all();
  return true;
}

bool Admission::TakePolled() {
  std::lock_guard lock(mu_);
  ++received_;
  if (stopped_) return false;
  ++held_;
  metrics::Global().worker_jobs_held.Inc();
  return true;
}

bool Admission::EndActivation() {
  std::lock_guard lock(mu_);
  const bool yielded = yielded_;
  asked_ = received_ = 0;
  yielded_ = false;
  call_ = nullptr;
  stream_cv_.notify_all();
  return yielded;
}

bool Admission::WaitToPoll(std::chrono::milliseconds pause, bool early) {
  std::unique_lock lock(mu_);
  poll_cv_.wait_for(lock, pause, [&] { return stopped_ || (early && finished_signal_); });
  finished_signal_ = false;
  return !stopped_;
}

bool Admission::WaitStreamRoom() {
  std::unique_lock lock(mu_);
  stream_cv_.wait(lock, [this] { return stopped_ || held_ < max_; });
  return !stopped_;
}

bool Admission::TakeStreamed() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    const int in_flight = asked_ > 0 ? asked_ - received_ : 0;
    if (held_ + in_flight < max_) break;
    // The room is promised to the activation call. One still waiting with nothing brought is
    // cancelled: the gateway pushes to the stream what it would have answered with.
    if (held_ < max_ && call_ && received_ == 0 && !yielded_) {
      yielded_ = true;
      call_->TryCancel();
    }
    stream_cv_.wait(lock);
  }
  if (stopped_) return false;
  ++held_;
  metrics::Global().worker_jobs_held.Inc();
  return true;
}

bool Admission::WaitStream(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  stream_cv_.wait_for(lock, pause, [this] { return stopped_; });
  return !stopped_;
}

void Admission::Release(int n) {
  if (n <= 0) return;
  metrics::Global().worker_jobs_held.Dec(static_cast<double>(n));
  std::lock_guard lock(mu_);
  held_ -= n;
  // The poller waits for room below the threshold; waking it earlier changes nothing.
  if (held_ <= threshold_) {
    finished_signal_ = true;
    poll_cv_.notify_one();
  }
  stream_cv_.notify_all();
}

void Admission::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (call_) call_->TryCancel();
  poll_cv_.notify_all();
  stream_cv_.notify_all();
}

bool Admission::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

int Admission::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace platform::flow
