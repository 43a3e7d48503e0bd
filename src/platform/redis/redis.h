#pragma once
// The two Client implementations and the constructor that picks one from the configuration.
//   RedisClient         one server (the first address), database 0, a bounded connection pool.
//   RedisClusterClient  a cluster: the slot map comes from CLUSTER SLOTS, each key goes to the
//                       node owning its CRC16 slot (hash tags honoured), MOVED replies refresh
//                       the map and the command is sent once more to the named node, ASK replies
//                       are followed with ASKING; one pool per node. Multi-key commands (DEL,
//                       EXISTS) go to the node of their first key, so all their keys must share a
//                       slot, as Redis requires.
// Both are safe for concurrent use; every command has 10-second dial, read and write timeouts,
// shortened to what the context has left.

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/config/sections.h"
#include "platform/redis/client.h"
#include "platform/redis/command_client.h"
#include "platform/redis/conn.h"

namespace platform::redis {

class RedisClient : public CommandClient {
 public:
  RedisClient(std::string addr, Options opts);

  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args) override;
  std::unique_ptr<Pipeline> TxPipeline() override;
  std::unique_ptr<Pipeline> NewPipeline() override;
  void Close();

 private:
  std::shared_ptr<Pool> pool_;
};

// The hash slot (0…16383) of a key: CRC16 of the key, or of the text between the first "{" and
// the next "}" when that text is not empty.
int KeySlot(std::string_view key);

class RedisClusterClient : public CommandClient,
                           public std::enable_shared_from_this<RedisClusterClient> {
 public:
  static constexpr int kSlots = 16384;

  RedisClusterClient(std::vector<std::string> seeds, Options opts);

  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args) override;
  std::unique_ptr<Pipeline> TxPipeline() override;
  std::unique_ptr<Pipeline> NewPipeline() override;
  void Close();

  // Reloads the slot map from the first node that answers CLUSTER SLOTS.
  Status RefreshSlots(const Context& ctx);
  // The node address owning `slot` in the current map, empty when unknown.
  std::string SlotOwner(int slot) const;
  // MOVED and ASK replies followed so far.
  int64_t redirects() const { return redirects_.load(); }

  // Used by the pipelines.
  Result<std::shared_ptr<Pool>> PoolForSlot(const Context& ctx, int slot);
  std::shared_ptr<Pool> PoolForAddr(const std::string& addr);
  void CountRedirect() { ++redirects_; }
  // Follows a MOVED or ASK reply to `args` once; any other reply is returned as it is.
  Result<Reply> FollowRedirect(const Context& ctx, const std::vector<std::string>& args,
                               Reply reply);

 private:
  const std::vector<std::string> seeds_;
  const Options opts_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Pool>> pools_;
  std::vector<std::shared_ptr<Pool>> owners_;  // by slot; empty until the first refresh
  bool closed_ = false;
  std::atomic<int64_t> redirects_{0};
};

// What NewRedisDB hands back: the client, its clean-up function and the error. When PING fails
// the client is null but the clean-up function is set.
struct NewResult {
  std::shared_ptr<Client> client;
  CleanupFunc cleanup;
  Status status;
};

// Type "CLUSTER" (any letter case) builds the cluster client on every address, any other type the
// single-server client on the first address. PING must answer: else
// "Redis客户端Ping错误: <error>". An empty address list is a configuration error.
NewResult NewRedisDB(const config::Redis& cfg);

}  // namespace platform::redis
