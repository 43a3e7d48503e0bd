// Cluster routing written here because hiredis speaks to single servers only: slot map, key
// slots, redirects and per-node pools.
#include <algorithm>
#include <array>
#include <cctype>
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

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381": the kind, the slot and the address.
bool ParseRedirect(const Reply& reply, bool& ask, int& slot, std::string& addr) {
  if (reply.type != Reply::Type::kError) return false;
  const std::string& s = reply.str;
  if (s.rfind("MOVED ", 0) == 0) {
    ask = false;
  } else if (s.rfind("ASK ", 0) == 0) {
    ask = true;
  } else {
    return false;
  }
  auto first = s.find(' ');
  auto space = s.rfind(' ');
  addr = s.substr(space + 1);
  slot = -1;
  if (space > first) {
    int n = 0;
    for (char c : s.substr(first + 1, space - first - 1)) {
      if (c < '0' || c > '9' || n >= RedisClusterClient::kSlots) return false;
      n = n * 10 + (c - '0');
    }
    slot = n < RedisClusterClient::kSlots ? n : -1;
  }
  return !addr.empty();
}

// CLUSTERDOWN (the cluster cannot serve, e.g. while a replica takes over a dead master's slots)
// and TRYAGAIN (a multi-key command while its slot moves): nothing ran, and the map may be stale.
bool IsClusterBusy(const Reply& reply) {
  if (reply.type != Reply::Type::kError) return false;
  return reply.str.rfind("CLUSTERDOWN", 0) == 0 || reply.str.rfind("TRYAGAIN", 0) == 0;
}

// Commands that change nothing, so that sending one again after a lost reply is harmless.
bool ReadsOnly(const std::vector<std::string>& args) {
  static constexpr std::string_view kReads[] = {"GET",     "HGET", "HMGET", "HGETALL", "EXISTS",
                                                "HEXISTS", "HLEN", "PTTL",  "TTL",     "PING"};
  if (args.empty()) return false;
  std::string name = args.front();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::find(std::begin(kReads), std::end(kReads), name) != std::end(kReads);
}

// Host of a "host:port" address.
std::string HostOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// "host:port" of a node entry of CLUSTER SLOTS ([ip, port, id, ...]), empty when malformed. An
// empty host means "the address you reached me at".
std::string NodeAddr(const Reply& node, const std::string& asked) {
  if (node.type != Reply::Type::kArray || node.elements.size() < 2) return "";
  std::string host = node.elements[0].str;
  if (host.empty() || host == "?") host = HostOf(asked);
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(node.elements[1].integer);
}

// Failures of many callers at once each ask for a reload: they start this far apart at least.
constexpr std::chrono::milliseconds kMinReloadGap{100};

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
    : seeds_(std::move(seeds)), opts_(std::move(opts)) {
  reloader_ = std::thread([this] { ReloadLoop(); });
}

RedisClusterClient::~RedisClusterClient() {
  Close();
  // A reload under way ends within its node's dial and read time-outs.
  if (reloader_.joinable()) reloader_.join();
}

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
  if (slot < 0) return "";
  auto pool = KnownOwner(slot);
  return pool ? pool->addr() : "";
}

std::shared_ptr<Pool> RedisClusterClient::KnownOwner(int slot) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return OwnerLocked(slot);
}

std::shared_ptr<Pool> RedisClusterClient::OwnerLocked(int slot) const {
  if (owners_.empty() || slot >= kSlots) return nullptr;
  if (slot >= 0) return owners_[slot];
  // No key: any node will do; take the first slot's owner.
  for (const auto& p : owners_) {
    if (p) return p;
  }
  return nullptr;
}

void RedisClusterClient::MoveSlot(int slot, const std::string& addr) {
  if (slot < 0 || slot >= kSlots) return;
  auto pool = PoolForAddr(addr);
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!owners_.empty()) owners_[slot] = std::move(pool);
}

uint64_t RedisClusterClient::RequestReload() {
  std::lock_guard<std::mutex> lock(reload_mu_);
  reload_wanted_ = true;
  reload_wanted_cv_.notify_one();
  // A reload already under way may have asked before the caller's trouble began: the next one.
  return reloads_started_ + 1;
}

Status RedisClusterClient::AwaitReload(const Context& ctx, uint64_t ticket) {
  std::unique_lock<std::mutex> lock(reload_mu_);
  while (reloads_done_ < ticket) {
    if (stopping_) return UnavailableError("redis: client is closed");
    if (ctx.Done()) return ctx.DoneError();
    // A cancelled context signals nobody: look again now and then.
    std::chrono::milliseconds slice{50};
    auto left = ctx.Remaining();
    if (left && *left < slice) slice = *left;
    reload_done_cv_.wait_for(lock, slice);
  }
  return last_reload_;
}

Status RedisClusterClient::RefreshSlots(const Context& ctx) {
  return AwaitReload(ctx, RequestReload());
}

uint64_t RedisClusterClient::NoteFailure(const std::string& addr, SendFailure failure) {
  if (failure == SendFailure::kNone || failure == SendFailure::kLocal) return 0;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    suspects_[addr] = ++failures_;
  }
  return RequestReload();
}

bool RedisClusterClient::ReloadAfterFailure(const Context& ctx, const std::string& addr,
                                            SendFailure failure,
                                            const std::vector<std::vector<std::string>>& commands) {
  uint64_t ticket = NoteFailure(addr, failure);
  if (ticket == 0 || ctx.Done()) return false;
  if (failure == SendFailure::kInFlight &&
      !std::all_of(commands.begin(), commands.end(), ReadsOnly)) {
    return false;
  }
  return AwaitReload(ctx, ticket).ok();
}

void RedisClusterClient::ReloadLoop() {
  using Clock = std::chrono::steady_clock;
  auto last_end = Clock::now() - kMinReloadGap;
  std::unique_lock<std::mutex> lock(reload_mu_);
  while (!stopping_) {
    if (!reload_wanted_) {
      auto wanted = [this] { return stopping_ || reload_wanted_; };
      if (opts_.reload_interval.count() > 0) {
        const auto due = last_end + opts_.reload_interval;
        reload_wanted_cv_.wait_until(lock, due, wanted);
        if (!reload_wanted_ && Clock::now() < due) continue;
      } else {
        reload_wanted_cv_.wait(lock, wanted);
      }
      if (stopping_) break;
    }
    if (reload_wanted_cv_.wait_until(lock, last_end + kMinReloadGap,
                                     [this] { return stopping_; })) {
      break;
    }
    reload_wanted_ = false;
    ++reloads_started_;
    lock.unlock();
    Status s = LoadSlots();
    lock.lock();
    ++reloads_done_;
    last_reload_ = std::move(s);
    last_end = Clock::now();
    reload_done_cv_.notify_all();
  }
  reload_done_cv_.notify_all();
}

std::vector<std::string> RedisClusterClient::ReloadCandidates() const {
  std::vector<std::string> out;
  std::vector<std::pair<int64_t, std::string>> suspects;
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto add = [&](const std::string& addr) {
    if (std::find(out.begin(), out.end(), addr) != out.end()) return;
    for (const auto& [order, a] : suspects) {
      if (a == addr) return;
    }
    auto it = suspects_.find(addr);
    if (it == suspects_.end()) {
      out.push_back(addr);
    } else {
      suspects.push_back({it->second, addr});
    }
  };
  for (const auto& n : nodes_) add(n);
  for (const auto& s : seeds_) add(s);
  for (const auto& [addr, pool] : pools_) add(addr);
  // The node that failed last is the least likely to answer.
  std::sort(suspects.begin(), suspects.end());
  for (auto& [order, addr] : suspects) out.push_back(std::move(addr));
  return out;
}

Status RedisClusterClient::LoadSlots() {
  Error last = UnavailableError("redis: cluster has no nodes");
  for (const auto& addr : ReloadCandidates()) {
    if (reload_ctx_.Done()) return UnavailableError("redis: client is closed");
    SendFailure failure = SendFailure::kNone;
    auto r = PoolForAddr(addr)->Do(reload_ctx_, {"CLUSTER", "SLOTS"}, &failure);
    if (!r.ok()) {
      last = r.error();
      if (failure != SendFailure::kLocal) {
        std::unique_lock<std::shared_mutex> lock(mu_);
        suspects_[addr] = ++failures_;
      }
      continue;
    }
    Status s = ReplyStatus(*r);
    if (!s.ok() || r->type != Reply::Type::kArray || r->elements.empty()) {
      // A node that is not (yet) part of a cluster answers with no slots at all.
      last = s.ok() ? Errorf("redis: {} knows no slots", addr) : s.error();
      continue;
    }
    // Each entry: start, end, master [ip, port, id…], replicas…
    std::vector<std::shared_ptr<Pool>> owners(kSlots);
    std::vector<std::string> masters, replicas;
    for (const auto& entry : r->elements) {
      if (entry.type != Reply::Type::kArray || entry.elements.size() < 3) continue;
      std::string master = NodeAddr(entry.elements[2], addr);
      if (master.empty()) continue;
      if (std::find(masters.begin(), masters.end(), master) == masters.end()) {
        masters.push_back(master);
      }
      for (size_t i = 3; i < entry.elements.size(); ++i) {
        std::string replica = NodeAddr(entry.elements[i], addr);
        if (!replica.empty() &&
            std::find(replicas.begin(), replicas.end(), replica) == replicas.end()) {
          replicas.push_back(replica);
        }
      }
      auto pool = PoolForAddr(master);
      const int64_t from = std::max<int64_t>(entry.elements[0].integer, 0);
      for (int64_t slot = from; slot <= entry.elements[1].integer && slot < kSlots; ++slot) {
        owners[slot] = pool;
      }
    }
    std::vector<std::string> nodes = std::move(masters);
    nodes.insert(nodes.end(), replicas.begin(), replicas.end());
    std::unique_lock<std::shared_mutex> lock(mu_);
    owners_ = std::move(owners);
    nodes_ = std::move(nodes);
    suspects_.erase(addr);
    // Nodes that left the cluster (a dead master whose replica took over) are not asked again;
    // a command that still names one (MOVED) makes a new pool.
    for (auto it = pools_.begin(); it != pools_.end();) {
      const std::string& a = it->first;
      bool keep = std::find(nodes_.begin(), nodes_.end(), a) != nodes_.end() ||
                  std::find(seeds_.begin(), seeds_.end(), a) != seeds_.end();
      it = keep ? std::next(it) : pools_.erase(it);
    }
    for (auto it = suspects_.begin(); it != suspects_.end();) {
      it = pools_.count(it->first) ? std::next(it) : suspects_.erase(it);
    }
    return Status::Ok();
  }
  return Wrapf(last, "redis: cluster slots: {}", last.message());
}

Result<std::shared_ptr<Pool>> RedisClusterClient::PoolForSlot(const Context& ctx, int slot) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      if (closed_) return UnavailableError("redis: client is closed");
      if (auto pool = OwnerLocked(slot)) return pool;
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
  int slot = -1;
  std::string addr;
  if (!ParseRedirect(reply, ask, slot, addr)) return reply;
  ++redirects_;
  auto pool = PoolForAddr(addr);
  SendFailure failure = SendFailure::kNone;
  Result<Reply> r = reply;
  if (ask) {
    auto round = pool->Round(ctx, {{"ASKING"}, args}, &failure);
    r = round.ok() ? Result<Reply>(std::move(round->back())) : Result<Reply>(round.error());
  } else {
    // The map is stale: this slot's owner is known at once, the rest comes with a reload. The
    // command itself goes to the node the reply named.
    MoveSlot(slot, addr);
    RequestReload();
    r = pool->Do(ctx, args, &failure);
  }
  if (!r.ok()) NoteFailure(addr, failure);
  return r;
}

Result<Reply> RedisClusterClient::Do(const Context& ctx, const std::vector<std::string>& args) {
  const int slot = CommandSlot(args);
  auto pool = PoolForSlot(ctx, slot);
  if (!pool.ok()) return pool.error();
  SendFailure failure = SendFailure::kNone;
  auto r = (*pool)->Do(ctx, args, &failure);
  std::shared_ptr<Pool> again;
  if (!r.ok()) {
    // A node that cannot be reached: once the map is reloaded, its slot may have a new owner.
    if (!ReloadAfterFailure(ctx, (*pool)->addr(), failure, {args})) return r.error();
    again = KnownOwner(slot);
    if (!again || again->addr() == (*pool)->addr()) return r.error();
  } else if (IsClusterBusy(*r)) {
    if (!RefreshSlots(ctx).ok()) return r;
    again = KnownOwner(slot);
    if (!again) return r;
  }
  if (again) {
    r = again->Do(ctx, args, &failure);
    if (!r.ok()) {
      NoteFailure(again->addr(), failure);
      return r.error();
    }
  }
  return FollowRedirect(ctx, args, std::move(r.value()));
}

void RedisClusterClient::Close() {
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    closed_ = true;
    for (auto& [addr, pool] : pools_) pool->Close();
  }
  {
    std::lock_guard<std::mutex> lock(reload_mu_);
    stopping_ = true;
  }
  reload_ctx_.Cancel();
  reload_wanted_cv_.notify_all();
  reload_done_cv_.notify_all();
}

namespace {

// Plain pipeline: one round trip per node, then each redirected command once more on its own.
// Commands of a node that could not be reached, and those answered CLUSTERDOWN or TRYAGAIN, are
// sent once more to their owners after one reload of the map.
class ClusterPipeline : public QueuedPipeline {
 public:
  explicit ClusterPipeline(std::shared_ptr<RedisClusterClient> client)
      : client_(std::move(client)) {}

  ExecResult Exec(const Context& ctx) override {
    ExecResult result;
    auto commands = Take();
    result.replies.resize(commands.size());
    std::vector<size_t> pending(commands.size());
    for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    // Nodes that could not be reached on the first attempt, with their errors.
    std::map<std::string, Error> unreached;
    for (int attempt = 0; attempt < 2 && !pending.empty(); ++attempt) {
      // Node → indexes of its commands, in queue order.
      std::map<std::shared_ptr<Pool>, std::vector<size_t>> groups;
      for (size_t i : pending) {
        auto pool = client_->PoolForSlot(ctx, CommandSlot(commands[i]));
        if (!pool.ok()) {
          result.status = pool.error();
          return result;
        }
        auto gone = unreached.find((*pool)->addr());
        if (gone != unreached.end()) {
          result.status = gone->second;
          return result;
        }
        groups[*pool].push_back(i);
      }
      std::vector<size_t> again;
      uint64_t ticket = 0;
      for (const auto& [pool, indexes] : groups) {
        auto batch = Pick(commands, indexes);
        SendFailure failure = SendFailure::kNone;
        auto round = pool->Round(ctx, batch, &failure);
        if (!round.ok()) {
          ticket = client_->NoteFailure(pool->addr(), failure);
          bool resend = failure == SendFailure::kUnreached ||
                        std::all_of(batch.begin(), batch.end(), ReadsOnly);
          if (attempt > 0 || ticket == 0 || !resend) {
            result.status = round.error();
            return result;
          }
          unreached.emplace(pool->addr(), round.error());
          again.insert(again.end(), indexes.begin(), indexes.end());
          continue;
        }
        for (size_t k = 0; k < indexes.size(); ++k) {
          Reply& reply = (*round)[k];
          if (attempt == 0 && IsClusterBusy(reply)) {
            // Kept as the answer unless the second attempt gives another.
            result.replies[indexes[k]] = std::move(reply);
            ticket = client_->RequestReload();
            again.push_back(indexes[k]);
            continue;
          }
          auto r = client_->FollowRedirect(ctx, commands[indexes[k]], std::move(reply));
          if (!r.ok()) {
            result.status = r.error();
            return result;
          }
          result.replies[indexes[k]] = std::move(r.value());
        }
      }
      if (again.empty()) break;
      if (!client_->AwaitReload(ctx, ticket).ok()) {
        if (!unreached.empty()) {
          result.status = unreached.begin()->second;
          return result;
        }
        break;
      }
      std::sort(again.begin(), again.end());
      pending = std::move(again);
    }
    result.status = FirstError(result.replies);
    return result;
  }

 private:
  std::shared_ptr<RedisClusterClient> client_;
};

// Transaction pipeline: one MULTI … EXEC per slot, since a transaction may only touch keys of
// one slot. A slot whose node answered MOVED while queueing is retried once on the node named;
// one that answered ASK (a slot half-way through a move) is sent to the importing node; one whose
// node could not be reached, or answered CLUSTERDOWN or TRYAGAIN, is retried once after a reload
// of the map.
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
        SendFailure failure = SendFailure::kNone;
        auto round = (*pool)->Round(ctx, WrapTransaction(batch), &failure);
        if (!round.ok()) {
          // Nothing ran when the node could not be reached: its slot may have a new owner.
          if (attempt == 0 && client_->ReloadAfterFailure(ctx, (*pool)->addr(), failure, batch)) {
            auto owner = client_->KnownOwner(slot);
            if (owner && owner->addr() != (*pool)->addr()) continue;
          }
          result.status = round.error();
          return result;
        }
        bool busy = false;
        std::string moved_addr, ask_addr;
        for (size_t k = 1; k + 1 < round->size(); ++k) {
          bool ask = false;
          int redirect_slot = -1;
          std::string addr;
          if (IsClusterBusy((*round)[k])) busy = true;
          if (!ParseRedirect((*round)[k], ask, redirect_slot, addr)) continue;
          (ask ? ask_addr : moved_addr) = addr;
        }
        if (moved_addr.empty() && !ask_addr.empty()) {
          // The slot is migrating and its keys are not all here any more: the whole transaction
          // goes to the importing node. ASKING before MULTI holds for every queued command.
          client_->CountRedirect();
          auto wrapped = WrapTransaction(batch);
          wrapped.insert(wrapped.begin(), std::vector<std::string>{"ASKING"});
          round = client_->PoolForAddr(ask_addr)->Round(ctx, wrapped, &failure);
          if (!round.ok()) {
            client_->NoteFailure(ask_addr, failure);
            result.status = round.error();
            return result;
          }
          round->erase(round->begin());
        }
        replies = UnwrapTransaction(std::move(round.value()), batch.size());
        if (attempt == 1) break;
        if (!moved_addr.empty()) {
          client_->CountRedirect();
          client_->MoveSlot(slot, moved_addr);
          client_->RequestReload();
          continue;
        }
        if (!busy || !client_->RefreshSlots(ctx).ok()) break;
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
