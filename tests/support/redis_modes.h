#pragma once
// The two Redis modes that the integration suites run over: a single server and the three-master
// cluster of scripts/services.sh, each with the environment variable that names its addresses.

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testing {

struct RedisMode {
  std::string name;  // test name suffix
  std::string type;  // the configuration's redis type: "" or "cluster"
  const char* env;   // the variable holding "host:port[,host:port...]"
};
inline void PrintTo(const RedisMode& m, std::ostream* os) { *os << m.name; }

// For INSTANTIATE_TEST_SUITE_P(Modes, Suite, RedisModes(), RedisModeName).
inline auto RedisModes() {
  return ::testing::Values(RedisMode{"single", "", "VELMORA_TEST_REDIS"},
                           RedisMode{"cluster", "cluster", "VELMORA_TEST_REDIS_CLUSTER"});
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

}  // namespace velmora::testing
