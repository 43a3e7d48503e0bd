/*
 * Brackets a batch of commands in a Redis transaction and folds the server's replies back into one
 * reply per command, so that the caller's indexes match its commands whatever the outcome.
 */
#include "platform/redis/pipeline.h"

namespace platform::redis {

std::vector<std::vector<std::string>> WrapTransaction(
    const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::vector<std::string>> out;
  out.reserve(commands.size() + 2);
  out.push_back({"MULTI"});
  out.insert(out.end(), commands.begin(), commands.end());
  out.push_back({"EXEC"});
  return out;
}

std::vector<Reply> UnwrapTransaction(std::vector<Reply> round, size_t commands) {
  std::vector<Reply> out;
  if (round.size() != commands + 2) {
    Reply e;
    e.type = Reply::Type::kError;
    e.str = "redis: transaction reply has the wrong length";
    return std::vector<Reply>(commands, e);
  }
  Reply& exec = round.back();
  if (exec.type == Reply::Type::kArray && exec.elements.size() == commands) {
    return std::move(exec.elements);
  }
  Reply failure = exec;
  if (failure.type != Reply::Type::kError) {
    // EXEC answered nil: a watched key changed.
    failure.type = Reply::Type::kError;
    failure.str = "redis: transaction failed";
  }
  // A refused MULTI is the earlier cause, so its error replaces EXEC's.
  if (round.front().type == Reply::Type::kError) failure = round.front();
  out.reserve(commands);
  for (size_t i = 0; i < commands; ++i) {
    // The reply to MULTI comes first, hence the shift: of 2 commands, the replies are at 1 and 2,
    // with EXEC's at 3.
    const Reply& queued = round[i + 1];
    out.push_back(queued.type == Reply::Type::kError ? queued : failure);
  }
  return out;
}

}  // namespace platform::redis
