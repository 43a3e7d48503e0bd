#include <algorithm>
#include <cctype>

#include "platform/log/log.h"
#include "platform/redis/redis.h"

namespace platform::redis {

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
  opts.password = cfg.Password;
  opts.pool_size = cfg.PoolSize;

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
    out.status = Wrapf(s.error(), "Redis客户端Ping错误: {}", s.message());
    return out;
  }
  out.client = client;
  return out;
}

}  // namespace platform::redis
