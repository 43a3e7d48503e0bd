// The cluster client across a failover, on clusters of the tests' own: three masters with a
// replica each, a master killed and its replica promoted; plain and over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/redis/redis.h"
#include "support/redis_cluster.h"
#include "support/redis_modes.h"
#include "support/service_env.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using velmora::testing::OwnRedisCluster;

// True once the replica at `addr` holds `value` under `key` (a replica answers reads only after
// READONLY on the same connection).
bool ReplicaHolds(const OwnRedisCluster& cluster, const std::string& addr, const std::string& key,
                  const std::string& value) {
  auto ctx = Context::Background().WithTimeout(5s);
  auto conn = Conn::Dial(ctx, addr, cluster.options());
  if (!conn.ok()) return false;
  auto r = (*conn)->Round(ctx, {{"READONLY"}, {"GET", key}});
  return r.ok() && r->back().type == Reply::Type::kString && r->back().str == value;
}

// With the parameter true the nodes take TLS only, and the clients speak it.
class FailoverTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string binary, tls_dir;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_SERVER", binary);
    if (GetParam()) VELMORA_REQUIRE_SERVICE("VELMORA_TEST_TLS_DIR", tls_dir);
    cluster_ = GetParam() ? std::make_unique<OwnRedisCluster>(tls_dir)
                          : std::make_unique<OwnRedisCluster>();
    ASSERT_TRUE(cluster_->Start(binary)) << cluster_->error();
  }

  bool ReplicaHolds(const std::string& addr, const std::string& key, const std::string& value) {
    return platform::redis::ReplicaHolds(*cluster_, addr, key, value);
  }

  // A client that knows the map and holds a connection to every master, as a running service's
  // client does.
  std::shared_ptr<RedisClusterClient> WarmClient(Options opts = Options{}) {
    opts.tls = cluster_->options().tls;
    auto client = std::make_shared<RedisClusterClient>(cluster_->Addresses(), opts);
    EXPECT_TRUE(client->RefreshSlots(Context::Background()).ok());
    for (const auto& m : cluster_->Masters()) {
      // A key of that master's first slot, found by asking the master itself.
      std::string key = "warm-" + m.addr;
      for (int i = 0; KeySlot(key) < m.slots.front().first || KeySlot(key) > m.slots.front().second;
           ++i) {
        key = "warm-" + m.addr + "-" + std::to_string(i);
      }
      EXPECT_TRUE(client->Set(Context::Background(), key, "x", 0ms).ok());
    }
    return client;
  }

  // The master serving `slot` and a replica of it, both known.
  std::pair<std::string, std::string> MasterAndReplica(int slot) {
    std::string master = cluster_->MasterOf(slot);
    std::string replica = master.empty() ? "" : cluster_->ReplicaOf(master);
    EXPECT_FALSE(replica.empty()) << "slot " << slot << " has no master with a replica";
    return {master, replica};
  }

  std::unique_ptr<OwnRedisCluster> cluster_;
};

// Every way a command reaches a node: a single read, a single write, a transaction and a plain
// pipeline. Each runs on a client of its own whose map and pooled connections predate the
// failover; the first attempt after the promotion has to succeed.
TEST_P(FailoverTest, KilledMasterIsReplacedByItsPromotedReplica) {
  const std::string tag = "{failover}";
  const int slot = KeySlot(tag);
  const auto [victim, replica] = MasterAndReplica(slot);
  ASSERT_FALSE(replica.empty());

  struct Path {
    std::string name;
    std::function<Status(RedisClusterClient&, const Context&)> run;
  };
  const std::vector<Path> paths = {
      {"get",
       [&](RedisClusterClient& c, const Context& ctx) -> Status {
         auto v = c.Get(ctx, tag + "get");
         if (!v.ok()) return v.error();
         return *v == "before" ? Status::Ok() : Status(Error("read " + *v));
       }},
      {"set",
       [&](RedisClusterClient& c, const Context& ctx) -> Status {
         return c.Set(ctx, tag + "set", "after", 0ms);
       }},
      {"transaction",
       [&](RedisClusterClient& c, const Context& ctx) -> Status {
         auto tx = c.TxPipeline();
         tx->HSetNX(tag + "tx/lock", "t", "0");
         tx->HMSet(tag + "tx", {{"t", "after"}});
         return tx->Exec(ctx).status;
       }},
      {"pipeline",
       [&](RedisClusterClient& c, const Context& ctx) -> Status {
         auto p = c.NewPipeline();
         p->Get(tag + "pipeline");
         p->Set(tag + "pipeline/2", "after");
         auto res = p->Exec(ctx);
         if (!res.status.ok()) return res.status;
         return res.replies[0].str == "before" ? Status::Ok()
                                               : Status(Error("read " + res.replies[0].str));
       }},
  };

  std::vector<std::shared_ptr<RedisClusterClient>> clients;
  for (const auto& path : paths) {
    clients.push_back(WarmClient());
    ASSERT_TRUE(clients.back()->Set(Context::Background(), tag + path.name, "before", 0ms).ok());
    ASSERT_EQ(clients.back()->SlotOwner(slot), victim);
  }
  for (const auto& path : paths) {
    ASSERT_TRUE(velmora::testing::WaitUntil([&] {
      return ReplicaHolds(replica, tag + path.name, "before");
    })) << path.name;
  }

  cluster_->Kill(victim);
  ASSERT_TRUE(cluster_->AwaitNewMaster(slot, victim)) << "the replica was never promoted";
  ASSERT_EQ(cluster_->MasterOf(slot), replica);

  for (size_t i = 0; i < paths.size(); ++i) {
    Status s = paths[i].run(*clients[i], Context::Background().WithTimeout(10s));
    EXPECT_TRUE(s.ok()) << paths[i].name << ": " << s.message();
    EXPECT_EQ(clients[i]->SlotOwner(slot), replica) << paths[i].name;
  }
  // What the writes changed is on the new master.
  EXPECT_EQ(cluster_->Send(replica, {"GET", tag + "set"}).str, "after");
  EXPECT_EQ(cluster_->Send(replica, {"HGET", tag + "tx", "t"}).str, "after");
  EXPECT_EQ(cluster_->Send(replica, {"GET", tag + "pipeline/2"}).str, "after");
}

// A manual failover leaves the old master alive as a replica; a client that sends nothing
// meanwhile still learns the new owner from its periodic reload, so that it never needs the old
// master's MOVED, which it can no longer get once that node is gone too.
TEST_P(FailoverTest, PeriodicReloadLearnsTheNewOwnerWithoutACommand) {
  const std::string key = "{periodic}key";
  const int slot = KeySlot(key);
  const auto [old_master, replica] = MasterAndReplica(slot);
  ASSERT_FALSE(replica.empty());
  Options opts;
  opts.reload_interval = 200ms;
  auto client = WarmClient(opts);
  ASSERT_TRUE(client->Set(Context::Background(), key, "kept", 0ms).ok());
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return ReplicaHolds(replica, key, "kept"); }));
  ASSERT_EQ(client->SlotOwner(slot), old_master);

  ASSERT_EQ(cluster_->Send(replica, {"CLUSTER", "FAILOVER"}).str, "OK");
  ASSERT_TRUE(cluster_->AwaitNewMaster(slot, old_master)) << "the failover never finished";
  EXPECT_TRUE(velmora::testing::WaitUntil([&] { return client->SlotOwner(slot) == replica; }, 20s))
      << "the map still names " << client->SlotOwner(slot);

  cluster_->Kill(old_master);
  const int64_t redirects = client->redirects();
  auto v = client->Get(Context::Background().WithTimeout(10s), key);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "kept");
  EXPECT_EQ(client->redirects(), redirects);
}

INSTANTIATE_TEST_SUITE_P(Transports, FailoverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "tls" : "plain");
                         });

}  // namespace
}  // namespace platform::redis
