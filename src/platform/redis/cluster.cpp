// Cluster routing written here because hiredis speaks to single servers only: slot map, key
// slots, redirects and per-node pools.
#include <array>
#include <map>
#include <mutex>

#include "platform/redis/command_client.h"
#include "platform/redis/pipeline.h"
#include "platform/redis/redis.h"

namespace platform::redis {
namespace {

// CRC16-CCITT (XMODEM: polynomial 0x1021, initial value 0), the checksum Redis Cluster uses.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

// The slot a command is routed by: that of its first key (all our commands carry the key
// first), or -1 for a command without a key.
int CommandSlot(const std::vector<std::string>& args) {
  return args.size() > 1 ? KeySlot(args[1]) : -1;
}

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381": the kind and the address.
bool ParseRedirect(const Reply& reply, bool& ask, std::string& addr) {
  if (reply.type != Reply::Type::kError) return false;
  const std::string& s = reply.str;
  if (s.rfind("MOVED ", 0) == 0) {
    ask = false;
  } else if (s.rfind("ASK ", 0) == 0) {
    ask = true;
  } else {
    return false;
  }
  auto space = s.rfind(' ');
  addr = s.substr(space + 1);
  return !addr.empty();
}

// Host of a "host:port" address.
std::string HostOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

}  // namespace

int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) & (RedisClusterClient::kSlots - 1);
}

RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, Options opts)
    : seeds_(std::move(seeds)), opts_(std::move(opts)) {}

std::shared_ptr<Pool> RedisClusterClient::PoolForAddr(const std::string& addr) {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = pools_.find(addr);
    if (it != pools_.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto& pool = pools_[addr];
  if (!pool) {
    pool = std::make_shared<Pool>(addr, opts_);
    if (closed_) pool->Close();
  }
  return pool;
}

std::string RedisClusterClient::SlotOwner(int slot) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (slot < 0 || slot >= kSlots || owners_.empty() || !owners_[slot]) return "";
  return owners_[slot]->addr();
}

Status RedisClusterClient::RefreshSlots(const Context& ctx) {
  // Known nodes first (they reflect the current layout), then the seeds.
  std::vector<std::string> candidates;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (closed_) return UnavailableError("redis: client is closed");
    for (const auto& [addr, pool] : pools_) candidates.push_back(addr);
  }
  for (const auto& s : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
      candidates.push_back(s);
    }
  }
  Status last = UnavailableError("redis: cluster has no nodes");
  for (const auto& addr : candidates) {
    auto r = PoolForAddr(addr)->Do(ctx, {"CLUSTER", "SLOTS"});
    if (!r.ok()) {
      last = r.error();
      if (ctx.Done()) break;
      continue;
    }
    Status s = ReplyStatus(*r);
    if (!s.ok() || r->type != Reply::Type::kArray) {
      last = s.ok() ? Error("redis: unexpected CLUSTER SLOTS reply") : s;
      continue;
    }
    // Each entry: start, end, master [ip, port, id…], replicas…
    std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> ranges;
    for (const auto& entry : r->elements) {
      if (entry.type != Reply::Type::kArray || entry.elements.size() < 3) continue;
      const auto& master = entry.elements[2];
      if (master.type != Reply::Type::kArray || master.elements.size() < 2) continue;
      std::string host = master.elements[0].str;
      // An empty host means "the address you reached me at".
      if (host.empty() || host == "?") host = HostOf(addr);
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      ranges.push_back({{entry.elements[0].integer, entry.elements[1].integer},
                        host + ":" + std::to_string(master.elements[1].integer)});
    }
    std::vector<std::shared_ptr<Pool>> owners(kSlots);
    for (const auto& [range, node] : ranges) {
      auto pool = PoolForAddr(node);
      for (int64_t s = std::max<int64_t>(range.first, 0); s <= range.second && s < kSlots; ++s) {
        owners[s] = pool;
      }
    }
    std::unique_lock<std::shared_mutex> lock(mu_);
    owners_ = std::move(owners);
    return Status::Ok();
  }
  return Wrapf(last.error(), "redis: cluster slots: {}", last.message());
}

Result<std::shared_ptr<Pool>> RedisClusterClient::PoolForSlot(const Context& ctx, int slot) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      if (closed_) return UnavailableError("redis: client is closed");
      if (!owners_.empty()) {
        if (slot < 0) {
          // No key: any node will do; take the first slot's owner.
          for (const auto& p : owners_) {
            if (p) return p;
          }
        } else if (owners_[slot]) {
          return owners_[slot];
        }
      }
    }
    if (attempt == 0) {
      Status s = RefreshSlots(ctx);
      if (!s.ok()) return s.error();
    }
  }
  return Errorf(ErrorCode::kUnavailable, "redis: no node serves slot {}", slot);
}

Result<Reply> RedisClusterClient::FollowRedirect(const Context& ctx,
                                                 const std::vector<std::string>& args,
                                                 Reply reply) {
  bool ask = false;
  std::string addr;
  if (!ParseRedirect(reply, ask, addr)) return reply;
  ++redirects_;
  auto pool = PoolForAddr(addr);
  if (ask) {
    auto round = pool->Round(ctx, {{"ASKING"}, args});
    if (!round.ok()) return round.error();
    return std::move(round->back());
  }
  // The map is stale: reload it for later commands. The command itself goes to the node the
  // reply named, whether or not the reload succeeded.
  (void)RefreshSlots(ctx);
  return pool->Do(ctx, args);
}

Result<Reply> RedisClusterClient::Do(const Context& ctx, const std::vector<std::string>& args) {
  auto pool = PoolForSlot(ctx, CommandSlot(args));
  if (!pool.ok()) return pool.error();
  auto r = (*pool)->Do(ctx, args);
  if (!r.ok()) return r.error();
  return FollowRedirect(ctx, args, std::move(r.value()));
}

void RedisClusterClient::Close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  closed_ = true;
  for (auto& [addr, pool] : pools_) pool->Close();
}

namespace {

// Plain pipeline: one round trip per node, then each redirected command once more on its own.
class ClusterPipeline : public QueuedPipeline {
 public:
  explicit ClusterPipeline(std::shared_ptr<RedisClusterClient> client)
      : client_(std::move(client)) {}

  ExecResult Exec(const Context& ctx) override {
    ExecResult result;
    auto commands = Take();
    result.replies.resize(commands.size());
    // Node → indexes of its commands, in queue order.
    std::map<std::shared_ptr<Pool>, std::vector<size_t>> groups;
    for (size_t i = 0; i < commands.size(); ++i) {
      auto pool = client_->PoolForSlot(ctx, CommandSlot(commands[i]));
      if (!pool.ok()) {
        result.status = pool.error();
        return result;
      }
      groups[*pool].push_back(i);
    }
    for (const auto& [pool, indexes] : groups) {
      auto batch = Pick(commands, indexes);
      auto round = pool->Round(ctx, batch);
      if (!round.ok()) {
        result.status = round.error();
        return result;
      }
      for (size_t k = 0; k < indexes.size(); ++k) {
        auto r = client_->FollowRedirect(ctx, commands[indexes[k]], std::move((*round)[k]));
        if (!r.ok()) {
          result.status = r.error();
          return result;
        }
        result.replies[indexes[k]] = std::move(r.value());
      }
    }
    result.status = FirstError(result.replies);
    return result;
  }

 private:
  std::shared_ptr<RedisClusterClient> client_;
};

// Transaction pipeline: one MULTI … EXEC per slot, since a transaction may only touch keys of
// one slot. A slot whose node answered MOVED while queueing is retried once after a map refresh;
// one that answered ASK (a slot half-way through a move) is sent to the importing node.
class ClusterTxPipeline : public QueuedPipeline {
 public:
  explicit ClusterTxPipeline(std::shared_ptr<RedisClusterClient> client)
      : client_(std::move(client)) {}

  ExecResult Exec(const Context& ctx) override {
    ExecResult result;
    auto commands = Take();
    result.replies.resize(commands.size());
    std::map<int, std::vector<size_t>> slots;
    for (size_t i = 0; i < commands.size(); ++i) slots[CommandSlot(commands[i])].push_back(i);
    for (const auto& [slot, indexes] : slots) {
      auto batch = Pick(commands, indexes);
      std::vector<Reply> replies;
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto pool = client_->PoolForSlot(ctx, slot);
        if (!pool.ok()) {
          result.status = pool.error();
          return result;
        }
        auto round = (*pool)->Round(ctx, WrapTransaction(batch));
        if (!round.ok()) {
          result.status = round.error();
          return result;
        }
        bool moved = false;
        std::string ask_addr;
        for (size_t k = 1; k + 1 < round->size(); ++k) {
          bool ask = false;
          std::string addr;
          if (!ParseRedirect((*round)[k], ask, addr)) continue;
          if (ask) {
            ask_addr = addr;
          } else {
            moved = true;
          }
        }
        if (!moved && !ask_addr.empty()) {
          // The slot is migrating and its keys are not all here any more: the whole transaction
          // goes to the importing node. ASKING before MULTI holds for every queued command.
          client_->CountRedirect();
          auto wrapped = WrapTransaction(batch);
          wrapped.insert(wrapped.begin(), std::vector<std::string>{"ASKING"});
          round = client_->PoolForAddr(ask_addr)->Round(ctx, wrapped);
          if (!round.ok()) {
            result.status = round.error();
            return result;
          }
          round->erase(round->begin());
        }
        replies = UnwrapTransaction(std::move(round.value()), batch.size());
        if (!moved || attempt == 1) break;
        Status s = client_->RefreshSlots(ctx);
        if (!s.ok()) {
          result.status = s;
          return result;
        }
      }
      for (size_t k = 0; k < indexes.size(); ++k) result.replies[indexes[k]] = replies[k];
    }
    result.status = FirstError(result.replies);
    return result;
  }

 private:
  std::shared_ptr<RedisClusterClient> client_;
};

}  // namespace

std::unique_ptr<Pipeline> RedisClusterClient::TxPipeline() {
  return std::make_unique<ClusterTxPipeline>(shared_from_this());
}

std::unique_ptr<Pipeline> RedisClusterClient::NewPipeline() {
  return std::make_unique<ClusterPipeline>(shared_from_this());
}

}  // namespace platform::redis
