/*
 * Turns asynchronous signals into queue entries: a detached thread takes them with sigwait and
 * offers them, and Wait hands them out one at a time. One mutex guards both the queue and the
 * interruption flag.
 */
#include "platform/process/signals.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>

namespace platform::process {

std::shared_ptr<SignalQueue> SignalQueue::Subscribe(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // The mask is set before the thread is created so that the thread inherits it; sigwait needs its
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::shared_ptr<SignalQueue> queue(new SignalQueue());
  // The thread shares the queue and runs until the process ends.
  std::thread([q = queue, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) q->Offer(sig);
    }
  }).detach();
  return queue;
}

void SignalQueue::Offer(int signal) {
  {
    std::lock_guard lock(mu_);
    if (std::find(pending_.begin(), pending_.end(), signal) != pending_.end()) return;
    pending_.push_back(signal);
  }
  cv_.notify_one();
}

void SignalQueue::Interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

int SignalQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return interrupted_ || !pending_.empty(); });
  // The flag is tested first and never cleared, so signals still pending stay unread.
  if (interrupted_) return kInterrupted;
  int sig = pending_.front();
  pending_.pop_front();
  return sig;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
  }
  return "signal " + std::to_string(signal);
}

}  // namespace platform::process
