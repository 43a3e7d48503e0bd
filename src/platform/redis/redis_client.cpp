/*
 * Serves a single Redis server by passing single commands and whole pipelines to one connection
 * pool. A pipeline collects commands until Exec sends them as one round, wrapped in MULTI and EXEC
 * for a transaction and unwrapped again afterwards.
 */
#include "platform/redis/command_client.h"
#include "platform/redis/pipeline.h"
#include "platform/redis/redis.h"

namespace platform::redis {
namespace {

class SinglePipeline : public QueuedPipeline {
 public:
  SinglePipeline(std::shared_ptr<Pool> pool, bool transaction)
      : pool_(std::move(pool)), transaction_(transaction) {}

  ExecResult Exec(const Context& ctx) override {
    ExecResult result;
    // The queue is emptied before anything is sent, so after a failed round the commands must be
    // queued again to be retried.
    auto commands = Take();
    if (commands.empty()) return result;
    auto round = pool_->Round(ctx, transaction_ ? WrapTransaction(commands) : commands);
    if (!round.ok()) {
      result.status = round.error();
      return result;
    }
    result.replies = transaction_ ? UnwrapTransaction(std::move(round.value()), commands.size())
                                  : std::move(round.value());
    result.status = FirstError(result.replies);
    return result;
  }

 private:
  std::shared_ptr<Pool> pool_;
  bool transaction_;
};

}  // namespace

RedisClient::RedisClient(std::string addr, Options opts)
    : pool_(std::make_shared<Pool>(std::move(addr), std::move(opts))) {}

Result<Reply> RedisClient::Do(const Context& ctx, const std::vector<std::string>& args) {
  return pool_->Do(ctx, args);
}

std::unique_ptr<Pipeline> RedisClient::TxPipeline() {
  // The pipeline shares ownership of the pool and may outlive the client.
  return std::make_unique<SinglePipeline>(pool_, true);
}

std::unique_ptr<Pipeline> RedisClient::NewPipeline() {
  return std::make_unique<SinglePipeline>(pool_, false);
}

void RedisClient::Close() { pool_->Close(); }

}  // namespace platform::redis
