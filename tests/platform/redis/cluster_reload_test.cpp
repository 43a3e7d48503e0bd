// When the cluster client reloads its slot map and sends a command once more, against scripted
// nodes (fake_node.h) whose maps point at the real single server of the test services, which
// serves any key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/fake_node.h"
#include "platform/redis/redis.h"
#include "support/service_env.h"
#include "support/wait.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;

std::string Key(const std::string& name) {
  static const std::string run =
      std::to_string(getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return "cluster-reload-test/" + run + "/" + name;
}

class ClusterReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", real_);
    real_port_ = SplitAddr(real_).value().second;
  }
  // A command on the real server.
  Reply Real(std::vector<std::string> args) {
    auto conn = Conn::Dial(Context::Background(), real_, Options{});
    if (!conn.ok()) return Reply{Reply::Type::kError, conn.error().message(), 0, {}};
    auto r = (*conn)->Do(Context::Background(), args);
    return r.ok() ? r.value() : Reply{Reply::Type::kError, r.error().message(), 0, {}};
  }

  std::string real_;
  int real_port_ = 0;
};

// The value of `key`, read through a pipeline.
Result<std::string> ReadThrough(std::unique_ptr<Pipeline> p, const std::string& key) {
  p->Get(key);
  auto res = p->Exec(Context::Background().WithTimeout(10s));
  if (!res.status.ok()) return res.status.error();
  return res.replies[0].str;
}

// A node that answers CLUSTERDOWN or TRYAGAIN tells nothing about the new owner: the client
// reloads the map, and the command (single, in a transaction or in a pipeline) goes once more to
// the owner the new map names.
TEST_F(ClusterReloadTest, BusyAnswerSendsTheCommandToTheReloadedOwner) {
  struct Path {
    std::string name;
    std::function<Result<std::string>(RedisClusterClient&, const std::string& key)> read;
  };
  const std::vector<Path> paths = {
      {"single",
       [](RedisClusterClient& c, const std::string& key) -> Result<std::string> {
         return c.Get(Context::Background().WithTimeout(10s), key);
       }},
      {"transaction", [](RedisClusterClient& c,
                         const std::string& key) { return ReadThrough(c.TxPipeline(), key); }},
      {"pipeline", [](RedisClusterClient& c,
                      const std::string& key) { return ReadThrough(c.NewPipeline(), key); }},
  };
  for (std::string busy : {"CLUSTERDOWN The cluster is down",
                           "TRYAGAIN Multiple keys request during rehashing of slot"}) {
    for (const auto& path : paths) {
      SCOPED_TRACE(busy + " / " + path.name);
      const std::string key = Key("busy-" + path.name + busy.substr(0, 3));
      ASSERT_EQ(Real({"SET", key, "moved on"}).str, "OK");
      // Until it has refused a command, the node claims every slot; after that its map names
      // the real server.
      std::atomic<bool> refused{false};
      int self = 0;
      FakeNode node([&](const std::vector<std::string>& args) {
        if (args[0] == "CLUSTER") return FakeNode::AllSlots(refused ? real_port_ : self);
        if (args[0] == "MULTI") return FakeNode::Ok();
        if (args[0] == "EXEC") return FakeNode::Err("EXECABORT Transaction discarded");
        refused = true;
        return FakeNode::Err(busy);
      });
      self = node.port();
      auto client = std::make_shared<RedisClusterClient>(std::vector{node.address()}, Options{});
      auto got = path.read(*client, key);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "moved on");
      EXPECT_TRUE(refused);
      EXPECT_EQ(client->SlotOwner(KeySlot(key)), real_);
    }
  }
}

// The only node the client was given dies; the replica it learnt from the map knows where the
// slots went.
TEST_F(ClusterReloadTest, ReplicaFromTheMapIsAskedWhenTheMasterIsGone) {
  const std::string key = Key("replica-asked");
  ASSERT_EQ(Real({"SET", key, "after"}).str, "OK");
  FakeNode replica([&](const std::vector<std::string>& args) {
    if (args[0] == "CLUSTER") return FakeNode::AllSlots(real_port_);
    return FakeNode::Err("MOVED 0 " + real_);
  });
  int self = 0;
  FakeNode master([&](const std::vector<std::string>& args) {
    if (args[0] == "CLUSTER") return FakeNode::AllSlots(self, {replica.port()});
    return FakeNode::Bulk("before");
  });
  self = master.port();
  auto client = std::make_shared<RedisClusterClient>(std::vector{master.address()}, Options{});
  auto ctx = Context::Background().WithTimeout(10s);
  auto v = client->Get(ctx, key);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(*v, "before");

  master.Stop();
  v = client->Get(ctx, key);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "after");
  EXPECT_GE(replica.Count("CLUSTER SLOTS"), 1);
  EXPECT_EQ(client->SlotOwner(KeySlot(key)), real_);
}

// A node that drops the connection after reading a command may have run it: only a command that
// changes nothing is sent again to the new owner; a write reports the failure and is not repeated
// (the caller decides, knowing what a second run would do).
TEST_F(ClusterReloadTest, OnlyReadsAreSentAgainAfterALostReply) {
  struct Case {
    std::vector<std::string> command;  // {name, key, args...}; the key is filled in
    bool resent;
  };
  const std::vector<Case> cases = {
      {{"GET", ""}, true},           {{"HGETALL", ""}, true},
      {{"SET", "", "twice"}, false}, {{"HSETNX", "", "f", "twice"}, false},
      {{"DEL", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    auto command = c.command;
    command[1] = Key("lost-reply-" + c.command[0]);
    std::atomic<bool> dropped{false};
    int self = 0;
    FakeNode node([&](const std::vector<std::string>& args) {
      if (args[0] == "CLUSTER") return FakeNode::AllSlots(dropped ? real_port_ : self);
      dropped = true;
      return std::string();  // closes the connection without a reply
    });
    self = node.port();
    auto client = std::make_shared<RedisClusterClient>(std::vector{node.address()}, Options{});
    auto r = client->Do(Context::Background().WithTimeout(10s), command);
    EXPECT_EQ(r.ok(), c.resent) << (r.ok() ? "" : r.error().message());
    // Only a command that was sent again reached the real server.
    EXPECT_EQ(Real({"EXISTS", command[1]}).integer, 0);
    if (!c.resent) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), ErrorCode::kUnavailable) << r.error().message();
    }
  }
}

// Many callers failing at once share reloads instead of each asking for the map.
TEST_F(ClusterReloadTest, ConcurrentFailuresShareReloads) {
  int self = 0;
  FakeNode node([&](const std::vector<std::string>& args) {
    if (args[0] == "CLUSTER") return FakeNode::AllSlots(self);
    return FakeNode::Err("CLUSTERDOWN The cluster is down");
  });
  self = node.port();
  Options opts;
  opts.pool_size = 64;
  auto client = std::make_shared<RedisClusterClient>(std::vector{node.address()}, opts);
  constexpr int kCallers = 32;
  velmora::testing::Notification go;
  std::atomic<int> down{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.WaitForNotification();
      auto r = client->Get(Context::Background().WithTimeout(30s), Key("herd") + std::to_string(i));
      if (!r.ok() && r.error().code() == ErrorCode::kUnavailable &&
          r.error().message().rfind("CLUSTERDOWN", 0) == 0) {
        ++down;
      }
    });
  }
  go.Notify();
  for (auto& t : callers) t.join();
  EXPECT_EQ(down.load(), kCallers);
  // Each caller needed the first map and then a fresh one: 64 requests, a handful of reloads.
  EXPECT_GE(node.Count("CLUSTER SLOTS"), 2);
  EXPECT_LE(node.Count("CLUSTER SLOTS"), 8);
}

// A reload that gets no answer holds no caller past its context's deadline: the caller gets the
// answer it had.
TEST_F(ClusterReloadTest, UnansweredReloadEndsAtTheCallersDeadline) {
  velmora::testing::Notification release;
  std::atomic<int> maps{0};
  int self = 0;
  FakeNode node([&](const std::vector<std::string>& args) {
    if (args[0] == "CLUSTER") {
      if (maps++ > 0) release.WaitForNotification();
      return FakeNode::AllSlots(self);
    }
    return FakeNode::Err("CLUSTERDOWN The cluster is down");
  });
  self = node.port();
  // Read time-outs far longer than the test: only the caller's deadline can end its wait.
  Options opts;
  opts.io_timeout = 3600s;
  auto client = std::make_shared<RedisClusterClient>(std::vector{node.address()}, opts);
  // Lets the hanging reload end before the client and the node go.
  struct Release {
    velmora::testing::Notification& n;
    ~Release() { n.Notify(); }
  } release_at_end{release};
  ASSERT_TRUE(client->RefreshSlots(Context::Background()).ok());

  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = client->Get(Context::Background().WithTimeout(300ms), Key("deadline"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CLUSTERDOWN The cluster is down");
    EXPECT_LT(took, velmora::testing::kWaitCap);
  }
}

}  // namespace
}  // namespace platform::redis
