#pragma once
// The Redis modes that the integration suites run over: a single server and the three-master
// cluster of scripts/services.sh, plain and over TLS, each with the environment variable that
// names its addresses. Link platform_config.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/config/sections.h"

namespace velmora::testing {

struct RedisMode {
  std::string name;  // test name suffix
  std::string type;  // the configuration's redis type: "" or "cluster"
  const char* env;   // the variable holding "host:port[,host:port...]"
  bool tls = false;  // the servers take TLS only (redis.tls with the test CA)
};
inline void PrintTo(const RedisMode& m, std::ostream* os) { *os << m.name; }

// For INSTANTIATE_TEST_SUITE_P(Modes, Suite, RedisModes(), RedisModeName).
inline auto RedisModes() {
  return ::testing::Values(
      RedisMode{"single", "", "VELMORA_TEST_REDIS"},
      RedisMode{"cluster", "cluster", "VELMORA_TEST_REDIS_CLUSTER"},
      RedisMode{"tls", "", "VELMORA_TEST_REDIS_TLS", true},
      RedisMode{"tls_cluster", "cluster", "VELMORA_TEST_REDIS_TLS_CLUSTER", true});
}
inline std::string RedisModeName(const ::testing::TestParamInfo<RedisMode>& info) {
  return info.param.name;
}

// The addresses of a comma-separated list, empty items left out.
inline std::vector<std::string> SplitAddresses(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// A file of the certificates scripts/services.sh made (ca.pem, client.key, ...), empty when
// VELMORA_TEST_TLS_DIR is not set.
inline std::string TlsFile(const std::string& name) {
  const char* dir = std::getenv("VELMORA_TEST_TLS_DIR");
  return dir && *dir ? std::string(dir) + "/" + name : "";
}

// TLS on, trusting the private CA of the test servers.
inline platform::config::TLS TestTls() {
  platform::config::TLS tls;
  tls.Enabled = true;
  tls.CaFile = TlsFile("ca.pem");
  return tls;
}

// The Redis section of a mode on the given addresses.
inline platform::config::Redis RedisModeConfig(const RedisMode& mode, const std::string& addrs) {
  platform::config::Redis cfg;
  cfg.Type = mode.type;
  cfg.Addrs = SplitAddresses(addrs);
  if (mode.tls) cfg.Tls = TestTls();
  return cfg;
}

}  // namespace velmora::testing
