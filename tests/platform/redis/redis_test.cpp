#include "platform/redis/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "support/redis_cluster.h"
#include "support/redis_modes.h"
#include "support/server_process.h"
#include "support/service_env.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;

// Keys unique to this run, so that repeated runs never see each other's data.
std::string Key(const std::string& name) {
  static const std::string run =
      std::to_string(getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return "redis-test/" + run + "/" + name;
}

// A raw command on one node, for set-up and checks outside the client under test.
Reply Raw(const std::string& addr, std::vector<std::string> args,
          const Options& options = Options{}) {
  auto conn = Conn::Dial(Context::Background(), addr, options);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  if (!conn.ok()) return Reply{};
  auto r = (*conn)->Do(Context::Background(), args);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : Reply{};
}

using velmora::testing::RedisMode;
using velmora::testing::SplitAddresses;

class ClientTest : public ::testing::TestWithParam<RedisMode> {
 protected:
  void SetUp() override {
    std::string addrs;
    VELMORA_REQUIRE_SERVICE(GetParam().env, addrs);
    config::Redis cfg = velmora::testing::RedisModeConfig(GetParam(), addrs);
    cfg.PoolSize = 4;
    auto opened = NewRedisDB(cfg);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    client_ = opened.client;
    cleanup_ = opened.cleanup;
    cluster_ = std::dynamic_pointer_cast<RedisClusterClient>(client_);
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }
  bool IsCluster() const { return cluster_ != nullptr; }

  std::shared_ptr<Client> client_;
  std::shared_ptr<RedisClusterClient> cluster_;
  CleanupFunc cleanup_;
  Context ctx_ = Context::Background();
};

TEST_P(ClientTest, StringsAndExpiry) {
  const std::string k = Key("str");
  auto missing = client_->Get(ctx_, k);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));

  ASSERT_TRUE(client_->Set(ctx_, k, std::string("v\0x", 3), 0ms).ok());
  auto got = client_->Get(ctx_, k);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::string("v\0x", 3));  // binary-safe

  // SetNX on an existing key: false and the value stays.
  auto nx = client_->SetNX(ctx_, k, "other", 0ms);
  ASSERT_TRUE(nx.ok());
  EXPECT_FALSE(*nx);
  nx = client_->SetNX(ctx_, k, "other", 5000ms);
  ASSERT_TRUE(nx.ok()) << nx.error().message();
  EXPECT_FALSE(*nx);
  EXPECT_EQ(*client_->Get(ctx_, k), std::string("v\0x", 3));

  const std::string fresh = Key("str-nx");
  nx = client_->SetNX(ctx_, fresh, "1", 0ms);
  ASSERT_TRUE(nx.ok());
  EXPECT_TRUE(*nx);

  // Expirations: whole seconds and milliseconds both reach the server.
  const std::string ttl_s = Key("ttl-s"), ttl_ms = Key("ttl-ms"), ttl_nx = Key("ttl-nx");
  ASSERT_TRUE(client_->Set(ctx_, ttl_s, "x", 100s).ok());
  ASSERT_TRUE(client_->Set(ctx_, ttl_ms, "x", 90500ms).ok());
  nx = client_->SetNX(ctx_, ttl_nx, "x", 80s);
  ASSERT_TRUE(nx.ok());
  EXPECT_TRUE(*nx);
  auto pttl = [&](const std::string& key) {
    auto r = std::dynamic_pointer_cast<CommandClient>(client_)->Do(ctx_, {"PTTL", key});
    return r.ok() ? r->integer : -100;
  };
  EXPECT_GT(pttl(ttl_s), 90000);
  EXPECT_LE(pttl(ttl_s), 100000);
  EXPECT_GT(pttl(ttl_ms), 80000);
  EXPECT_LE(pttl(ttl_ms), 90500);
  EXPECT_GT(pttl(ttl_nx), 70000);
  EXPECT_EQ(pttl(k), -1);  // no expiry
}

TEST_P(ClientTest, Hashes) {
  const std::string h = Key("hash");
  auto created = client_->HSet(ctx_, h, {{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(*created, 2);
  created = client_->HSet(ctx_, h, {{"a", "10"}, {"c", "3"}});
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, 1);  // only c is new

  auto ok = client_->HMSet(ctx_, h, {{"d", "4"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);

  auto v = client_->HGet(ctx_, h, "a");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "10");
  v = client_->HGet(ctx_, h, "zz");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "redis: nil");
  v = client_->HGet(ctx_, Key("no-such-hash"), "a");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(IsNotFound(v.error()));

  auto many = client_->HMGet(ctx_, h, {"a", "missing", "d"});
  ASSERT_TRUE(many.ok()) << many.error().message();
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0], std::optional<std::string>("10"));
  EXPECT_EQ((*many)[1], std::nullopt);
  EXPECT_EQ((*many)[2], std::optional<std::string>("4"));

  // HSetNX: an existing field keeps its value.
  auto nx = client_->HSetNX(ctx_, h, "a", "0");
  ASSERT_TRUE(nx.ok());
  EXPECT_FALSE(*nx);
  EXPECT_EQ(*client_->HGet(ctx_, h, "a"), "10");
  nx = client_->HSetNX(ctx_, h, "e", "5");
  ASSERT_TRUE(nx.ok());
  EXPECT_TRUE(*nx);

  auto all = client_->HGetAll(ctx_, h);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::map<std::string, std::string>{
                      {"a", "10"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));
  auto empty = client_->HGetAll(ctx_, Key("no-such-hash"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto removed = client_->HDel(ctx_, h, {"a", "b", "missing"});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2);

  // A command against the wrong type reports the server's error.
  const std::string s = Key("plain");
  ASSERT_TRUE(client_->Set(ctx_, s, "x", 0ms).ok());
  auto wrong = client_->HGet(ctx_, s, "a");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("WRONGTYPE", 0), 0u) << wrong.error().message();
}

TEST_P(ClientTest, DelAndExists) {
  // Keys sharing a hash tag share a slot, as multi-key commands need in a cluster.
  const std::string a = Key("{multi}a"), b = Key("{multi}b"), c = Key("{multi}c");
  ASSERT_TRUE(client_->Set(ctx_, a, "1", 0ms).ok());
  ASSERT_TRUE(client_->Set(ctx_, b, "2", 0ms).ok());
  auto n = client_->Exists(ctx_, {a, b, c});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  n = client_->Del(ctx_, {a, b, c});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  n = client_->Exists(ctx_, {a});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

// Two keys of the cache's shape whose slots belong to different nodes in a cluster.
std::pair<std::string, std::string> SpreadKeys(const std::shared_ptr<RedisClusterClient>& cluster,
                                               const std::string& base) {
  for (int i = 0; i < 1000; ++i) {
    std::string data = Key(base + std::to_string(i));
    std::string lock = data + "/lock";
    if (!cluster || cluster->SlotOwner(KeySlot(data)) != cluster->SlotOwner(KeySlot(lock))) {
      return {data, lock};
    }
  }
  ADD_FAILURE() << "no keys on different nodes found";
  return {};
}

TEST_P(ClientTest, PipelineAcrossNodes) {
  auto [k1, k2] = SpreadKeys(cluster_, "pipe");
  ASSERT_TRUE(client_->Set(ctx_, k1, "one", 0ms).ok());
  auto p = client_->NewPipeline();
  p->Get(k1);
  p->Set(k2, "two");
  p->Get(k2);
  p->Get(Key("pipe-missing"));
  p->HMSet(k1 + "h", {{"f", "v"}});
  auto res = p->Exec(ctx_);
  ASSERT_EQ(res.replies.size(), 5u);
  EXPECT_EQ(res.replies[0].str, "one");
  EXPECT_EQ(res.replies[1].str, "OK");
  EXPECT_EQ(res.replies[2].str, "two");
  EXPECT_EQ(res.replies[3].type, Reply::Type::kNil);
  EXPECT_EQ(res.replies[4].str, "OK");
  // The first failed command's error: the missing key.
  ASSERT_FALSE(res.status.ok());
  EXPECT_TRUE(IsNotFound(res.status.error())) << res.status.message();

  // Executing again sends nothing new.
  auto again = p->Exec(ctx_);
  EXPECT_TRUE(again.status.ok());
  EXPECT_TRUE(again.replies.empty());
}

TEST_P(ClientTest, TransactionAcrossNodes) {
  auto [data, lock] = SpreadKeys(cluster_, "tx");
  ASSERT_TRUE(client_->HSet(ctx_, lock, {{"T1", "7"}}).ok());
  auto tx = client_->TxPipeline();
  tx->HSetNX(lock, "T1", "0");
  tx->HSetNX(lock, "T2", "0");
  tx->HMSet(data, {{"T1", "{\"a\":1}"}});
  auto res = tx->Exec(ctx_);
  ASSERT_TRUE(res.status.ok()) << res.status.message();
  ASSERT_EQ(res.replies.size(), 3u);
  EXPECT_EQ(res.replies[0].integer, 0);
  EXPECT_EQ(res.replies[1].integer, 1);
  EXPECT_EQ(res.replies[2].str, "OK");
  EXPECT_EQ(*client_->HGet(ctx_, lock, "T1"), "7");
  EXPECT_EQ(*client_->HGet(ctx_, lock, "T2"), "0");
  EXPECT_EQ(*client_->HGet(ctx_, data, "T1"), "{\"a\":1}");

  // A command the server refuses while queueing aborts its transaction and is reported.
  auto bad = client_->TxPipeline();
  bad->Queue({"HSET", data});  // wrong number of arguments
  auto failed = bad->Exec(ctx_);
  ASSERT_FALSE(failed.status.ok());
  EXPECT_NE(failed.status.message().find("wrong number of arguments"), std::string::npos)
      << failed.status.message();
}

TEST_P(ClientTest, ConcurrentCallersShareABoundedPool) {
  const std::string h = Key("concurrent");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string field = std::to_string(t) + "-" + std::to_string(i);
        if (!client_->HSet(ctx_, h, {{field, field}}).ok()) ++failures;
        auto v = client_->HGet(ctx_, h, field);
        if (!v.ok() || *v != field) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client_->HGetAll(ctx_, h)->size(), 800u);
}

TEST_P(ClientTest, ExpiredContextFailsWithoutSending) {
  const std::string k = Key("ctx");
  auto ctx = Context::Background().WithTimeout(-1s);
  ASSERT_FALSE(client_->Set(ctx, k, "x", 0ms).ok());
  auto cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto r = client_->Get(cancelled, k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(client_->Exists(ctx_, {k}).value(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientTest, velmora::testing::RedisModes(),
                         velmora::testing::RedisModeName);

TEST(NewRedisDB, TypeSelectsTheClient) {
  std::string single, cluster;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", single);
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_CLUSTER", cluster);
  struct Case {
    std::string type;
    bool want_cluster;
  };
  for (const Case& c : {Case{"cluster", true}, Case{"Cluster", true}, Case{"CLUSTER", true},
                        Case{"", false}, Case{"single", false}}) {
    config::Redis cfg;
    cfg.Type = c.type;
    cfg.Addrs = c.want_cluster ? SplitAddresses(cluster) : std::vector<std::string>{single};
    auto opened = NewRedisDB(cfg);
    ASSERT_TRUE(opened.status.ok()) << c.type << ": " << opened.status.message();
    EXPECT_EQ(std::dynamic_pointer_cast<RedisClusterClient>(opened.client) != nullptr,
              c.want_cluster)
        << c.type;
    EXPECT_EQ(std::dynamic_pointer_cast<RedisClient>(opened.client) != nullptr, !c.want_cluster)
        << c.type;
    opened.cleanup();
  }
}

TEST(NewRedisDB, SingleServerUsesOnlyTheFirstAddress) {
  std::string single;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", single);
  config::Redis cfg;
  // Port 1 refuses connections: contacting it would fail the calls below.
  cfg.Addrs = {single, "127.0.0.1:1", "127.0.0.1:2"};
  auto opened = NewRedisDB(cfg);
  ASSERT_TRUE(opened.status.ok()) << opened.status.message();
  const std::string k = Key("first-only");
  ASSERT_TRUE(opened.client->Set(Context::Background(), k, "x", 0ms).ok());
  EXPECT_EQ(Raw(single, {"GET", k}).str, "x");
  opened.cleanup();
}

TEST(NewRedisDB, ConfigurationAndConnectionErrors) {
  for (std::string type : {"", "cluster"}) {
    config::Redis cfg;
    cfg.Type = type;
    auto opened = NewRedisDB(cfg);
    EXPECT_FALSE(opened.status.ok());
    EXPECT_EQ(opened.client, nullptr);
    EXPECT_NE(opened.status.message().find("configuration error"), std::string::npos)
        << opened.status.message();

    cfg.Addrs = {"127.0.0.1:1"};
    opened = NewRedisDB(cfg);
    ASSERT_FALSE(opened.status.ok());
    EXPECT_EQ(opened.client, nullptr);
    EXPECT_EQ(opened.status.message().rfind("Redis客户端Ping错误: ", 0), 0u)
        << opened.status.message();
    ASSERT_TRUE(opened.cleanup);
    opened.cleanup();

    cfg.Addrs = {"no-port"};
    opened = NewRedisDB(cfg);
    EXPECT_EQ(opened.status.message().rfind("Redis客户端Ping错误: ", 0), 0u);
  }
}

// A TCP listener that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

TEST(NewRedisDB, UnansweredPingFailsWithinTheReadTimeout) {
  SilentServer server;
  config::Redis cfg;
  cfg.Addrs = {server.addr()};
  // The server never answers: only the read timeout can end the ping.
  auto opened = NewRedisDB(cfg);
  ASSERT_FALSE(opened.status.ok());
  EXPECT_EQ(opened.status.message(),
            "Redis客户端Ping错误: redis: " + server.addr() + ": i/o timeout");
  opened.cleanup();
}

// The server accepts the connection and never answers: the context's deadline ends the wait, over
// plain connections (the read of the reply) and over TLS (the handshake) alike; without one, a
// TLS handshake ends at the dial time-out, which hints at a plain port.
TEST(RedisClient, ContextDeadlineShortensTheReadTimeout) {
  SilentServer server;
  auto tls = TlsConfig::New(config::TLS{true, "", "", "", ""});
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  struct Case {
    std::string name;
    bool tls;
    std::chrono::milliseconds deadline;  // of the context; 0: none
    std::chrono::milliseconds dial_timeout;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain", false, 300ms, 3600s, "redis: " + server.addr() + ": i/o timeout"},
      {"TLS", true, 300ms, 3600s,
       "redis: " + server.addr() + ": TLS handshake: context deadline exceeded"},
      {"TLS without a deadline", true, 0ms, 300ms,
       "redis: " + server.addr() +
           ": TLS: the server did not answer TLS within the dial time-out: is it a plain port?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Time-outs far longer than the test waits, but for the one that must end the call.
    Options options;
    options.io_timeout = 3600s;
    options.dial_timeout = c.dial_timeout;
    if (c.tls) options.tls = *tls;
    RedisClient client(server.addr(), options);
    auto start = std::chrono::steady_clock::now();
    auto r = client.Get(c.deadline.count() > 0 ? Context::Background().WithTimeout(c.deadline)
                                               : Context::Background(),
                        "k");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().code(), ErrorCode::kDeadlineExceeded);
    EXPECT_LT(took, velmora::testing::kWaitCap);
    client.Close();
  }
}

// A server of our own with a password, started from the binary the services use.
bool StartPasswordServer(velmora::testing::ServerProcess& server, const std::string& binary,
                         const std::string& password) {
  return server.Start([&](int port) {
    return std::vector<std::string>{binary,   "--port", std::to_string(port), "--bind", "127.0.0.1",
                                    "--save", "",       "--requirepass",      password};
  });
}

TEST(NewRedisDB, AuthenticatesWithThePassword) {
  std::string binary;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_SERVER", binary);
  velmora::testing::ServerProcess server;
  ASSERT_TRUE(StartPasswordServer(server, binary, "s3cret"));
  config::Redis cfg;
  cfg.Addrs = {server.address()};
  cfg.Password = "s3cret";
  auto opened = NewRedisDB(cfg);
  ASSERT_TRUE(opened.status.ok()) << opened.status.message();
  EXPECT_TRUE(opened.client->Set(Context::Background(), "k", "v", 0ms).ok());
  opened.cleanup();

  for (std::string wrong : {"", "nope"}) {
    cfg.Password = wrong;
    opened = NewRedisDB(cfg);
    ASSERT_FALSE(opened.status.ok());
    EXPECT_EQ(opened.status.message().rfind("Redis客户端Ping错误: ", 0), 0u);
    EXPECT_TRUE(opened.status.message().find("NOAUTH") != std::string::npos ||
                opened.status.message().find("WRONGPASS") != std::string::npos)
        << opened.status.message();
    opened.cleanup();
  }
}

// A server that restarts closes every pooled connection; the next command must not be written
// into one of them (it would fail without telling whether it ran) but go over a new connection.
TEST(RedisClient, ConnectionsTheServerClosedAreNotUsed) {
  std::string binary;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_SERVER", binary);
  velmora::testing::ServerProcess server;
  ASSERT_TRUE(server.Start(
      [&](int port) {
        return std::vector<std::string>{
            binary, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", ""};
      },
      "/dev/null", velmora::testing::AnswersRedisPing));
  RedisClient client(server.address(), Options{});
  auto ctx = Context::Background();
  ASSERT_TRUE(client.Set(ctx, "k", "1", 0ms).ok());  // leaves its connection in the pool

  server.Stop(SIGKILL);
  ASSERT_TRUE(server.Restart());
  Status s = client.Set(ctx, "k", "2", 0ms);
  EXPECT_TRUE(s.ok()) << s.message();
  client.Close();
}

TEST(KeySlot, MatchesTheServer) {
  std::string cluster;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_CLUSTER", cluster);
  const std::string node = SplitAddresses(cluster).front();
  for (std::string key : {"", "a", "p1/table", "p1/table/lock", "{user1}.following", "foo{}{bar}",
                          "foo{{bar}}zap", "{}x", "中文键"}) {
    EXPECT_EQ(KeySlot(key), Raw(node, {"CLUSTER", "KEYSLOT", key}).integer) << key;
  }
  // Keys with the same tag share a slot.
  EXPECT_EQ(KeySlot("{user1}.a"), KeySlot("{user1}.b"));
}

// Moves `slot` from its owner to `to` the way redis-cli --cluster reshard does: mark both ends,
// migrate every key of the slot (earlier runs' keys included), then assign the slot everywhere.
// With finish false it stops half-way, after marking.
void MoveSlot(const std::vector<std::string>& nodes, int slot, const std::string& from,
              const std::string& to, bool finish, const Options& o) {
  auto Raw = [&](const std::string& addr, std::vector<std::string> args) {
    return platform::redis::Raw(addr, std::move(args), o);
  };
  std::string from_id = Raw(from, {"CLUSTER", "MYID"}).str;
  std::string to_id = Raw(to, {"CLUSTER", "MYID"}).str;
  const std::string s = std::to_string(slot);
  EXPECT_EQ(Raw(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", from_id}).str, "OK");
  EXPECT_EQ(Raw(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", to_id}).str, "OK");
  if (!finish) return;
  auto hp = SplitAddr(to).value();
  while (true) {
    Reply keys = Raw(from, {"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (keys.elements.empty()) break;
    std::vector<std::string> migrate{"MIGRATE", hp.first, std::to_string(hp.second), "", "0",
                                     "5000",    "KEYS"};
    for (const auto& k : keys.elements) migrate.push_back(k.str);
    Reply r = Raw(from, migrate);
    ASSERT_EQ(r.str, "OK") << r.str;
  }
  // The new owner first, then the old one, then the rest, as redis-cli does: a node that learns
  // of the move before the new owner has claimed the slot (and bumped its epoch) may take the old
  // owner's word over it, and the slot ends up claimed by nobody.
  std::vector<std::string> order{to, from};
  for (const auto& n : nodes) {
    if (n != to && n != from) order.push_back(n);
  }
  for (const auto& n : order) {
    EXPECT_EQ(Raw(n, {"CLUSTER", "SETSLOT", s, "NODE", to_id}).str, "OK");
  }
  // Every node agrees before the next step (or the next run) moves the slot again.
  EXPECT_TRUE(velmora::testing::WaitUntil([&] {
    for (const auto& n : nodes) {
      bool agrees = false;
      for (const auto& v : velmora::testing::OwnRedisCluster::Nodes(n, o)) {
        if (v.addr == to && v.Serves(slot)) agrees = true;
      }
      if (!agrees) return false;
    }
    return true;
  })) << "the nodes never agreed that "
      << to << " serves slot " << slot;
}

// The cluster modes: the plain cluster and the one over TLS, whose redirects name TLS ports.
class RedirectTest : public ::testing::TestWithParam<RedisMode> {
 protected:
  void SetUp() override {
    std::string addrs;
    VELMORA_REQUIRE_SERVICE(GetParam().env, addrs);
    nodes_ = SplitAddresses(addrs);
    if (GetParam().tls) {
      auto tls = TlsConfig::New(velmora::testing::TestTls());
      ASSERT_TRUE(tls.ok()) << tls.error().message();
      options_.tls = std::move(tls).value();
    }
  }
  Reply Raw(const std::string& addr, std::vector<std::string> args) const {
    return platform::redis::Raw(addr, std::move(args), options_);
  }
  void MoveSlot(const std::vector<std::string>& nodes, int slot, const std::string& from,
                const std::string& to, bool finish) const {
    platform::redis::MoveSlot(nodes, slot, from, to, finish, options_);
  }

  std::vector<std::string> nodes_;
  Options options_;
};

TEST_P(RedirectTest, FollowsAskAndMovedWhileASlotMoves) {
  // The masters only: slots move between masters.
  std::vector<std::string> nodes;
  for (const auto& n : nodes_) {
    Reply role = Raw(n, {"ROLE"});
    if (!role.elements.empty() && role.elements.front().str == "master") nodes.push_back(n);
  }
  auto client = std::make_shared<RedisClusterClient>(nodes, options_);
  auto ctx = Context::Background();
  ASSERT_TRUE(client->RefreshSlots(ctx).ok());

  const std::string old_key = Key("{moving}old"), new_key = Key("{moving}new");
  const int slot = KeySlot(old_key);
  // A run that stopped half-way may have left the slot marked: clear the marks.
  for (const auto& n : nodes) Raw(n, {"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"});
  ASSERT_TRUE(client->Set(ctx, old_key, "before", 0ms).ok());
  const std::string from = client->SlotOwner(slot);
  std::string to;
  for (const auto& n : nodes) {
    if (n != from) to = n;
  }
  ASSERT_FALSE(from.empty());

  // Half-way: the old node answers ASK for keys it no longer has.
  MoveSlot(nodes, slot, from, to, false);
  int64_t redirects = client->redirects();
  ASSERT_TRUE(client->Set(ctx, new_key, "asked", 0ms).ok());
  EXPECT_EQ(client->redirects(), redirects + 1);
  EXPECT_EQ(client->SlotOwner(slot), from);  // ASK does not change the map
  // A transaction on a key the old node does not have goes whole to the importing node.
  const std::string tx_key = Key("{moving}tx");
  {
    auto tx = client->TxPipeline();
    tx->HSetNX(tx_key, "f", "v");
    tx->Queue({"EXPIRE", tx_key, "100"});
    auto res = tx->Exec(ctx);
    ASSERT_TRUE(res.status.ok()) << res.status.message();
    EXPECT_EQ(res.replies[0].integer, 1);
    EXPECT_EQ(res.replies[1].integer, 1);
    EXPECT_EQ(client->redirects(), redirects + 2);
    EXPECT_EQ(Raw(from, {"EXISTS", tx_key}).integer, 0);
  }

  // Done: the old node answers MOVED, the client follows and learns the new owner.
  MoveSlot(nodes, slot, from, to, true);
  redirects = client->redirects();
  auto v = client->Get(ctx, old_key);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "before");
  EXPECT_EQ(client->redirects(), redirects + 1);
  EXPECT_EQ(client->SlotOwner(slot), to);
  v = client->Get(ctx, new_key);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "asked");
  EXPECT_EQ(client->redirects(), redirects + 1);  // the map is current again
  auto field = client->HGet(ctx, tx_key, "f");
  ASSERT_TRUE(field.ok()) << field.error().message();
  EXPECT_EQ(*field, "v");

  // A second client with the old map, in a transaction: MOVED while queueing, retried after a
  // refresh. Then the slot goes home.
  auto stale = std::make_shared<RedisClusterClient>(nodes, options_);
  ASSERT_TRUE(stale->RefreshSlots(ctx).ok());
  MoveSlot(nodes, slot, to, from, true);
  auto tx = stale->TxPipeline();
  tx->Set(old_key, "after");
  tx->Get(new_key);
  // stale's map still points at `to`.
  auto res = tx->Exec(ctx);
  ASSERT_TRUE(res.status.ok()) << res.status.message();
  EXPECT_EQ(res.replies[1].str, "asked");
  EXPECT_EQ(Raw(from, {"GET", old_key}).str, "after");
}

INSTANTIATE_TEST_SUITE_P(
    Clusters, RedirectTest,
    ::testing::Values(velmora::testing::RedisMode{"cluster", "cluster",
                                                  "VELMORA_TEST_REDIS_CLUSTER"},
                      velmora::testing::RedisMode{"tls_cluster", "cluster",
                                                  "VELMORA_TEST_REDIS_TLS_CLUSTER", true}),
    velmora::testing::RedisModeName);

TEST(RedisClusterClient, CloseRefusesFurtherCommands) {
  std::string cluster;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_CLUSTER", cluster);
  auto client = std::make_shared<RedisClusterClient>(SplitAddresses(cluster), Options{});
  ASSERT_TRUE(client->Ping(Context::Background()).ok());
  client->Close();
  auto r = client->Get(Context::Background(), Key("closed"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "redis: client is closed");
}

}  // namespace
}  // namespace platform::redis
