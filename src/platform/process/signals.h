#pragma once
// Process signals delivered into a queue in the order they arrive. A signal is dropped only while
// the same signal already waits unread (a burst of hangups is one hangup), so a stop signal is
// never lost behind another signal, whatever came before or after it. An interruption (a stop the
// process asks of itself) has a path of its own that nothing drops.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::process {

class SignalQueue {
 public:
  // Blocks `signals` in the calling thread (threads created by it afterwards inherit the mask) and
  // starts a thread that takes them with sigwait. Call it before any other thread is started:
  // a thread that does not block a signal would receive it with its default action.
  static std::shared_ptr<SignalQueue> Subscribe(const std::vector<int>& signals);

  // Waits for the next signal and returns its number.
  int Wait();
  // Queues `signal` as a delivered signal would (dropped while the same signal waits unread).
  void Offer(int signal);
  // What Wait returns once Interrupt was called.
  static constexpr int kInterrupted = -1;
  // Makes every later Wait return kInterrupted, ahead of the signals waiting in the queue.
  void Interrupt();

 private:
  SignalQueue() = default;

  std::mutex mu_;
  std::condition_variable cv_;
  // At most one entry per signal number: bounded by the signals subscribed to.
  std::deque<int> pending_;
  bool interrupted_ = false;
};

// The conventional lower-case name: "hangup", "interrupt", "quit", "terminated", or "signal N".
std::string SignalName(int signal);

}  // namespace platform::process
