#pragma once
// Access to the servers that scripts/services.sh starts. A test that needs one reads its address
// from the environment; when it is missing the test fails if VELMORA_REQUIRE_SERVICES=1 (as in
// scripts/test and CI) and is skipped otherwise (a run by hand without the servers).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velmora::testing {

inline bool ServicesRequired() {
  const char* v = std::getenv("VELMORA_REQUIRE_SERVICES");
  return v && std::string(v) == "1";
}

}  // namespace velmora::testing

// Sets `out` to the value of environment variable `var`, or fails / skips the current test.
#define VELMORA_REQUIRE_SERVICE(var, out)                                                 \
  do {                                                                                    \
    const char* velmora_value_ = std::getenv(var);                                        \
    if (velmora_value_ == nullptr || *velmora_value_ == '\0') {                           \
      if (::velmora::testing::ServicesRequired()) {                                       \
        FAIL() << var << " is not set: start the servers with scripts/services.sh start " \
               << "and eval \"$(scripts/services.sh env)\"";                              \
      } else {                                                                            \
        GTEST_SKIP() << var << " is not set (scripts/services.sh start)";                 \
      }                                                                                   \
    }                                                                                     \
    out = velmora_value_;                                                                 \
  } while (0)
