#pragma once
// Test values written as JSON text.

#include <gtest/gtest.h>

#include <string_view>

#include "platform/json/json.h"

namespace velmora::testing {

// The value of `text`; a test failure, and null, when it is not JSON.
inline platform::json::Value J(std::string_view text) {
  auto v = platform::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message());
  return v.ok() ? v.value() : platform::json::Value();
}

}  // namespace velmora::testing
