#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/redis/redis.h"

namespace platform::redis {
namespace {

// The TLS keys of the section that are set, in the file's spelling.
std::vector<std::string> TlsKeysSet(const config::TLS& tls) {
  std::vector<std::string> out;
  if (!tls.CaFile.empty()) out.push_back("redis.caFile");
  if (!tls.CertFile.empty()) out.push_back("redis.certFile");
  if (!tls.KeyFile.empty()) out.push_back("redis.keyFile");
  if (!tls.ServerName.empty()) out.push_back("redis.serverName");
  return out;
}

// A plain connection that the server reset or closed before it answered: a server that speaks
// only TLS does so. How long the look at it may take.
constexpr std::chrono::seconds kTlsProbeTimeout{2};

bool ClosedByServer(const std::string& message) {
  return message.find("Connection reset by peer") != std::string::npos ||
         message.find("Server closed the connection") != std::string::npos;
}

}  // namespace

NewResult NewRedisDB(const config::Redis& cfg) {
  NewResult out;
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (cfg.Addrs.empty()) {
    out.status = Error("redis: configuration error: Redis.Addrs holds no address");
    return out;
  }
  Options opts;
  opts.username = cfg.Username;
  opts.password = cfg.Password;
  opts.pool_size = cfg.PoolSize;
  if (cfg.Tls.Enabled) {
    auto tls = TlsConfig::New(cfg.Tls);
    if (!tls.ok()) {
      out.status = Wrapf(tls.error(), "Redis客户端TLS设置错误: {}", tls.error().message());
      return out;
    }
    opts.tls = std::move(tls).value();
  } else if (auto keys = TlsKeysSet(cfg.Tls); !keys.empty()) {
    // The operator meant an encrypted connection: a plain one would not be what was asked for.
    out.status = Errorf(
        "Redis客户端TLS设置错误: {} is set but redis.tls is not: the connection would not be "
        "encrypted (set redis.tls: true)",
        keys.front());
    return out;
  }

  std::shared_ptr<CommandClient> client;
  if (type == "CLUSTER") {
    auto cluster = std::make_shared<RedisClusterClient>(cfg.Addrs, opts);
    out.cleanup = [cluster] { cluster->Close(); };
    client = cluster;
  } else {
    auto single = std::make_shared<RedisClient>(cfg.Addrs.front(), opts);
    out.cleanup = [single] { single->Close(); };
    client = single;
  }
  Status s = client->Ping(Context::Background());
  if (!s.ok()) {
    std::string cause = s.message();
    if (!opts.tls && ClosedByServer(cause) && SpeaksTls(cfg.Addrs.front(), kTlsProbeTimeout)) {
      cause += fmt::format(" (the server at {} answers TLS only: is redis.tls to be on?)",
                           cfg.Addrs.front());
    }
    out.status = Wrapf(s.error(), "Redis客户端Ping错误: {}", cause);
    return out;
  }
  out.client = client;
  return out;
}

}  // namespace platform::redis
