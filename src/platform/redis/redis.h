#pragma once
// The two Client implementations and the constructor that picks one from the configuration.
//   RedisClient         one server (the first address), database 0, a bounded connection pool.
//   RedisClusterClient  a cluster: the slot map comes from CLUSTER SLOTS, each key goes to the
//                       node owning its CRC16 slot (hash tags honoured), MOVED replies update the
//                       map and the command is sent once more to the named node, ASK replies
//                       are followed with ASKING; one pool per node. Multi-key commands (DEL,
//                       EXISTS) go to the node of their first key, so all their keys must share a
//                       slot, as Redis requires. The map is reloaded in the background: now and
//                       then, after MOVED, when a node cannot be reached and on CLUSTERDOWN or
//                       TRYAGAIN; a dead master never answers MOVED, so only a reload learns which
//                       replica took its slots. After such a failure the command is sent once more
//                       to the slot's new owner when the caller's context leaves time for it and
//                       sending it again is harmless (it never reached the node, or it only reads).
// Both are safe for concurrent use; every command has 10-second dial, read and write timeouts,
// shortened to what the context has left.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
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
  // The certificate the server presented (empty fields over plain connections).
  Result<PeerCertificate> Peer(const Context& ctx) { return pool_->Peer(ctx); }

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
  ~RedisClusterClient() override;

  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args) override;
  std::unique_ptr<Pipeline> TxPipeline() override;
  std::unique_ptr<Pipeline> NewPipeline() override;
  void Close();

  // Has the slot map reloaded (by a reload that starts after this call) and waits for it, at most
  // until the context ends.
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
  // The pool of the owner of `slot` in the map as it is, without reloading; for a slot below 0
  // the owner of the first slot. Null when unknown.
  std::shared_ptr<Pool> KnownOwner(int slot) const;
  // A ticket for a reload that starts after this call; the reload runs in the background.
  uint64_t RequestReload();
  // Waits for the reload of `ticket`, at most until the context ends; its outcome.
  Status AwaitReload(const Context& ctx, uint64_t ticket);
  // After commands to the node at `addr` failed without a reply: remembers the node as one to
  // ask last for the map and has the map reloaded, unless the failure was the caller's own
  // (context ended, client closed). The reload's ticket, or 0 when none was asked for.
  uint64_t NoteFailure(const std::string& addr, SendFailure failure);
  // NoteFailure, and then, when the commands may be sent once more (nothing reached the node, or
  // they only read) and the context has time left, waits for the reload. True when they may be
  // sent again to their slots' owners in the reloaded map.
  bool ReloadAfterFailure(const Context& ctx, const std::string& addr, SendFailure failure,
                          const std::vector<std::vector<std::string>>& commands);
  // Points `slot` at `addr`, as a MOVED reply says, until the next reload.
  void MoveSlot(int slot, const std::string& addr);

 private:
  void ReloadLoop();
  // Asks the known nodes, then the seeds, for CLUSTER SLOTS until one answers, and installs the
  // map it gives.
  Status LoadSlots();
  // The nodes to ask for the map, in order: nodes of the last map (masters, then replicas), then
  // the seeds; nodes that failed lately at the end.
  std::vector<std::string> ReloadCandidates() const;
  // KnownOwner with mu_ held.
  std::shared_ptr<Pool> OwnerLocked(int slot) const;

  const std::vector<std::string> seeds_;
  const Options opts_;

  mutable std::shared_mutex mu_;  // guards the map, the pools and the suspects; never held for I/O
  std::unordered_map<std::string, std::shared_ptr<Pool>> pools_;
  std::vector<std::shared_ptr<Pool>> owners_;          // by slot; empty until the first reload
  std::vector<std::string> nodes_;                     // of the last map: masters, then replicas
  std::unordered_map<std::string, int64_t> suspects_;  // node → order of its last failure
  int64_t failures_ = 0;
  bool closed_ = false;
  std::atomic<int64_t> redirects_{0};

  // The reloader: one reload at a time on a thread of its own, so that callers never wait for
  // more than what their context allows and any number of them share one reload.
  mutable std::mutex reload_mu_;
  std::condition_variable reload_wanted_cv_;
  std::condition_variable reload_done_cv_;
  bool reload_wanted_ = false;
  bool stopping_ = false;
  uint64_t reloads_started_ = 0;
  uint64_t reloads_done_ = 0;
  Status last_reload_;
  Context reload_ctx_ = Context::Background().WithCancel();
  std::thread reloader_;  // last: starts when everything above is ready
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
