#pragma once
// A Redis Cluster of a test's own: three masters with one replica each on loopback ports, started
// from redis-server and joined by redis-cli, so that a test may kill nodes and watch a failover
// without disturbing the shared cluster of scripts/services.sh, which other suites use at the same
// time. Link platform_redis.
//
// Constructed with a directory of certificates (ca.pem, server.pem, server.key: those of
// scripts/services.sh), the nodes take TLS only, on their bus and for replication too, and the
// helpers below speak TLS to them.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/redis/conn.h"
#include "support/child_process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velmora::testing {

class OwnRedisCluster {
 public:
  static constexpr int kMasters = 3;
  static constexpr int kNodes = 6;

  OwnRedisCluster() = default;
  explicit OwnRedisCluster(std::string tls_dir) : tls_dir_(std::move(tls_dir)) {
    platform::config::TLS tls;
    tls.Enabled = true;
    tls.CaFile = tls_dir_ + "/ca.pem";
    auto made = platform::redis::TlsConfig::New(tls);
    if (made.ok()) {
      options_.tls = std::move(made).value();
    } else {
      error_ = made.error().message();
    }
  }

  // How the helpers connect to the nodes: with TLS when the cluster has it.
  const platform::redis::Options& options() const { return options_; }

  // One line of CLUSTER NODES as a node sees it.
  struct NodeView {
    std::string id;
    std::string addr;  // host:port
    bool master = false;
    bool failed = false;  // "fail" or "fail?"
    std::vector<std::pair<int, int>> slots;
    bool Serves(int slot) const {
      for (const auto& [from, to] : slots) {
        if (slot >= from && slot <= to) return true;
      }
      return false;
    }
  };

  // Starts the six servers with a short node timeout (so that a failover takes a few seconds),
  // creates the cluster and waits until every node sees it ok and every replica is in sync.
  // False (with the reason in error()) when any step fails.
  bool Start(const std::string& server_binary,
             std::chrono::milliseconds node_timeout = std::chrono::milliseconds(1000)) {
    if (!error_.empty()) return false;
    for (int i = 0; i < kNodes; ++i) {
      auto server = std::make_unique<ServerProcess>();
      const std::string base = dir_.path();
      bool up = server->Start(
          [=, this](int port) {
            const std::string home = base + "/" + std::to_string(port);
            ::mkdir(home.c_str(), 0755);
            std::vector<std::string> args{server_binary,
                                          "--bind",
                                          "127.0.0.1",
                                          "--port",
                                          std::to_string(port),
                                          "--dir",
                                          home,
                                          "--save",
                                          "",
                                          "--appendonly",
                                          "no",
                                          "--cluster-enabled",
                                          "yes",
                                          "--cluster-config-file",
                                          home + "/nodes.conf",
                                          "--cluster-node-timeout",
                                          std::to_string(node_timeout.count())};
            if (!tls_dir_.empty()) {
              args[4] = "0";
              args.insert(args.end(),
                          {"--tls-port", std::to_string(port), "--tls-cert-file",
                           tls_dir_ + "/server.pem", "--tls-key-file", tls_dir_ + "/server.key",
                           "--tls-ca-cert-file", tls_dir_ + "/ca.pem", "--tls-auth-clients",
                           "optional", "--tls-cluster", "yes", "--tls-replication", "yes"});
            }
            return args;
          },
          dir_.File("node" + std::to_string(i) + ".log"),
          [this](int port) { return Answers("127.0.0.1:" + std::to_string(port)); });
      if (!up) return Fail("redis-server did not start (see " + dir_.path() + ")");
      servers_.push_back(std::move(server));
    }
    std::string cli = server_binary.substr(0, server_binary.rfind('/') + 1) + "redis-cli";
    std::vector<std::string> create{cli};
    if (!tls_dir_.empty()) {
      create.insert(create.end(), {"--tls", "--cacert", tls_dir_ + "/ca.pem"});
    }
    for (std::string a : {"--cluster", "create"}) create.push_back(a);
    for (const auto& s : servers_) create.push_back(s->address());
    for (std::string a : {"--cluster-replicas", "1", "--cluster-yes"}) create.push_back(a);
    Child c = Spawn(dir_, "", create);
    int status = c.Wait();
    if (ExitCode(status) != 0)
      return Fail("redis-cli --cluster create failed: " + c.Out() + c.Err());
    bool ready = WaitUntil([&] {
      for (const auto& s : servers_) {
        if (!StateOk(s->address())) return false;
        auto self = Self(s->address());
        if (!self) return false;
        if (!self->master &&
            Info(s->address(), "replication").find("master_link_status:up") == std::string::npos) {
          return false;
        }
      }
      return Masters().size() == kMasters;
    });
    return ready || Fail("the cluster never became ok with its replicas in sync");
  }

  const std::string& error() const { return error_; }

  // All six addresses, dead ones too.
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    for (const auto& s : servers_) out.push_back(s->address());
    return out;
  }

  // Kills the node at `addr` with SIGKILL: no goodbye to the cluster or to connected clients.
  void Kill(const std::string& addr) {
    for (const auto& s : servers_) {
      if (s->address() == addr) s->Stop(SIGKILL);
    }
  }
  bool Alive(const std::string& addr) const {
    for (const auto& s : servers_) {
      if (s->address() == addr) return s->pid() > 0;
    }
    return false;
  }

  // A raw command on one node of this cluster.
  platform::redis::Reply Send(const std::string& addr, std::vector<std::string> args) const {
    return Command(addr, std::move(args), options_);
  }
  // A raw command on one node; an error reply or a failure gives a reply of type kError.
  static platform::redis::Reply Command(
      const std::string& addr, std::vector<std::string> args,
      const platform::redis::Options& options = platform::redis::Options{}) {
    using platform::redis::Reply;
    auto ctx = platform::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto conn = platform::redis::Conn::Dial(ctx, addr, options);
    if (!conn.ok()) return Reply{Reply::Type::kError, conn.error().message(), 0, {}};
    auto r = (*conn)->Do(ctx, args);
    if (!r.ok()) return Reply{Reply::Type::kError, r.error().message(), 0, {}};
    return std::move(r.value());
  }

  // CLUSTER NODES as the node at `addr` sees the cluster; empty when it does not answer.
  static std::vector<NodeView> Nodes(
      const std::string& addr,
      const platform::redis::Options& options = platform::redis::Options{}) {
    std::vector<NodeView> out;
    auto r = Command(addr, {"CLUSTER", "NODES"}, options);
    if (r.type != platform::redis::Reply::Type::kString) return out;
    std::istringstream lines(r.str);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      NodeView v;
      std::string addr_field, flags, skip;
      words >> v.id >> addr_field >> flags;
      for (int i = 0; i < 5; ++i) words >> skip;  // master, ping, pong, epoch, link
      v.addr = addr_field.substr(0, addr_field.find('@'));
      v.master = flags.find("master") != std::string::npos;
      v.failed = flags.find("fail") != std::string::npos;
      for (std::string slot; words >> slot;) {
        if (slot.empty() || slot[0] == '[') continue;  // a slot being moved
        auto dash = slot.find('-');
        int from = std::stoi(slot.substr(0, dash));
        int to = dash == std::string::npos ? from : std::stoi(slot.substr(dash + 1));
        v.slots.push_back({from, to});
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  // The live masters that serve slots, as the first live node sees them.
  std::vector<NodeView> Masters() const {
    std::vector<NodeView> out;
    for (const auto& v : Nodes(AnyLive(), options_)) {
      if (v.master && !v.failed && !v.slots.empty()) out.push_back(v);
    }
    return out;
  }

  // The address of the master serving `slot`, as the first live node sees it.
  std::string MasterOf(int slot) const {
    for (const auto& v : Masters()) {
      if (v.Serves(slot)) return v.addr;
    }
    return "";
  }

  // The address of a replica of the master at `addr`, as that master sees it.
  std::string ReplicaOf(const std::string& master) const {
    std::string master_id;
    auto nodes = Nodes(master, options_);
    for (const auto& v : nodes) {
      if (v.addr == master) master_id = v.id;
    }
    auto r = Send(master, {"CLUSTER", "REPLICAS", master_id});
    if (r.type != platform::redis::Reply::Type::kArray || r.elements.empty()) return "";
    std::istringstream words(r.elements.front().str);
    std::string id, addr_field;
    words >> id >> addr_field;
    return addr_field.substr(0, addr_field.find('@'));
  }

  // Waits until every live node sees `slot` served by a live master other than `old` and the
  // cluster ok again, as it is once a replica has taken over.
  bool AwaitNewMaster(int slot, const std::string& old, std::chrono::milliseconds cap = kWaitCap) {
    return WaitUntil(
        [&] {
          for (const auto& s : servers_) {
            if (s->pid() <= 0) continue;
            if (!StateOk(s->address())) return false;
            bool taken = false;
            for (const auto& v : Nodes(s->address(), options_)) {
              if (v.master && !v.failed && v.addr != old && v.Serves(slot)) taken = true;
            }
            if (!taken) return false;
          }
          return true;
        },
        cap);
  }

 private:
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  std::string AnyLive() const {
    for (const auto& s : servers_) {
      if (s->pid() > 0) return s->address();
    }
    return "";
  }
  std::string Info(const std::string& addr, const std::string& section) const {
    return Send(addr, {"INFO", section}).str;
  }
  bool StateOk(const std::string& addr) const {
    return Send(addr, {"CLUSTER", "INFO"}).str.find("cluster_state:ok") != std::string::npos;
  }
  // Whether the node answers PING with PONG.
  bool Answers(const std::string& addr) const {
    auto r = Send(addr, {"PING"});
    return r.type == platform::redis::Reply::Type::kStatus && r.str == "PONG";
  }
  // The node's own line.
  std::unique_ptr<NodeView> Self(const std::string& addr) const {
    for (auto& v : Nodes(addr, options_)) {
      if (v.addr == addr) return std::make_unique<NodeView>(std::move(v));
    }
    return nullptr;
  }

  std::string tls_dir_;
  platform::redis::Options options_;
  TempDir dir_{"redis-cluster"};
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::string error_;
};

}  // namespace velmora::testing
