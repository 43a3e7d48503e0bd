#pragma once
// Clean-up functions collected in the order in which their objects were opened and run in the
// reverse order, as a service's object graph is closed.

#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::process {

// Runs a clean-up when it goes out of scope, whichever way the scope is left.
struct ScopedCleanup {
  CleanupFunc cleanup;
  ~ScopedCleanup() {
    if (cleanup) cleanup();
  }
};

class CleanupStack {
 public:
  // Adds the clean-up of the object opened last; an empty function is skipped.
  void Push(CleanupFunc f) {
    if (f) stack_.push_back(std::move(f));
  }
  // Runs every clean-up, newest first, and forgets them (start-up failed half-way).
  void RunAll() {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) (*it)();
    stack_.clear();
  }
  // One function that runs every clean-up, newest first; the stack is left empty.
  CleanupFunc Release() {
    return [stack = std::exchange(stack_, {})]() mutable {
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) (*it)();
    };
  }

 private:
  std::vector<CleanupFunc> stack_;
};

}  // namespace platform::process
