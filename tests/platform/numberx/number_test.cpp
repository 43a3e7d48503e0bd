/*
 * Runs two number readers over tables of inputs: one cuts the first decimal number out of a text,
 * the other turns a JSON value into a double or an error message.
 */
#include "platform/numberx/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace platform::numberx {
namespace {

// A match starts at the first digit, or at a minus directly before one, so "--5" gives "-5" and
// ".5" gives "5". The result stays text, so twenty nines cannot overflow.
TEST(GetNumberExp, LeftmostLongestNumber) {
  struct Case {
    const char* data;
    const char* want;
  } cases[] = {
      {"前12天", "12"},
      {"后-3周", "-3"},
      {"前1.5时", "1.5"},
      {"前天", ""},
      {"", ""},
      {"-", ""},
      {"--5", "-5"},
      {"1.", "1"},
      {"1.2.3", "1.2"},
      {".5", "5"},
      {"a-b7", "7"},
      {"前3天当前", "3"},
      {"x12y34", "12"},
      {"前 3 天", "3"},
      {"-0.50x", "-0.50"},
      {"１２", ""},
      {"99999999999999999999", "99999999999999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetNumberExp(c.data), c.want) << c.data;
}

TEST(GetFloatNumber, ByKind) {
  struct Case {
    json::Value data;
    bool ok;
    double want;
    const char* error;
  } cases[] = {
      {json::Value(3), true, 3.0, ""},
      {json::Value(-3), true, -3.0, ""},
      {json::Value(3u), true, 3.0, ""},
      {json::Value(2.5), true, 2.5, ""},
      {json::Value(static_cast<float>(0.25f)), true, 0.25, ""},
      {json::Value(int64_t{9007199254740993}), true, 9007199254740992.0, ""},
      {json::Value(INT64_MIN), true, -9223372036854775808.0, ""},
      {json::Value(nullptr), false, 0, "该字段值为空"},
      {json::Value("3"), false, 0, "该字段不是数字"},
      {json::Value(true), false, 0, "该字段不是数字"},
      {json::Value::array({1}), false, 0, "该字段不是数字"},
      {json::Value::object(), false, 0, "该字段不是数字"},
  };
  for (const auto& c : cases) {
    auto r = GetFloatNumber(c.data);
    ASSERT_EQ(r.ok(), c.ok) << json::Dump(c.data);
    if (c.ok) {
      // Exact comparison is intended: 9007199254740993 is 2^53 + 1, which a double cannot hold,
      // and it must round to 9007199254740992.
      EXPECT_EQ(*r, c.want) << json::Dump(c.data);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Negative zero survives as itself.
  auto z = GetFloatNumber(json::Value(-0.0));
  ASSERT_TRUE(z.ok());
  // EXPECT_EQ could not check this, because -0.0 == 0.0 is true.
  EXPECT_TRUE(std::signbit(*z));
}

}  // namespace
}  // namespace platform::numberx
