#pragma once
// Helpers shared by the pipelines of both clients.

#include <string>
#include <utility>
#include <vector>

#include "platform/redis/client.h"

namespace platform::redis {

// Queued commands; Exec is left to the client that knows where they go.
class QueuedPipeline : public Pipeline {
 public:
  void Queue(std::vector<std::string> args) override { commands_.push_back(std::move(args)); }

 protected:
  using Commands = std::vector<std::vector<std::string>>;
  // The queued commands, leaving the queue empty for the next round.
  Commands Take() { return std::exchange(commands_, {}); }
  // The commands at `indexes`, in that order.
  static Commands Pick(const Commands& commands, const std::vector<size_t>& indexes) {
    Commands out;
    out.reserve(indexes.size());
    for (size_t i : indexes) out.push_back(commands[i]);
    return out;
  }

 private:
  Commands commands_;
};

// MULTI, the commands, EXEC: the commands to send for one transaction.
std::vector<std::vector<std::string>> WrapTransaction(
    const std::vector<std::vector<std::string>>& commands);
// The replies of the wrapped commands, read from the replies of WrapTransaction's commands: the
// elements of EXEC's reply, or, when the transaction was refused, each command's queueing error
// or else EXEC's error.
std::vector<Reply> UnwrapTransaction(std::vector<Reply> round, size_t commands);

}  // namespace platform::redis
