#pragma once
// Process signals delivered into a queue of one slot: while a signal waits unread, further ones
// are dropped. An interruption (a stop the process asks of itself) has a path of its own that
// nothing drops.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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
  // Puts `signal` into the slot as a delivered signal would (dropped while another waits unread).
  void Offer(int signal);
  // What Wait returns once Interrupt was called.
  static constexpr int kInterrupted = -1;
  // Makes every later Wait return kInterrupted, ahead of a signal waiting in the slot.
  void Interrupt();

 private:
  SignalQueue() = default;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
  bool interrupted_ = false;
};

// The conventional lower-case name: "hangup", "interrupt", "quit", "terminated", or "signal N".
std::string SignalName(int signal);

}  // namespace platform::process
