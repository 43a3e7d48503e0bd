/*
 * Pins down the JSON layer from both ends: the exact text that encoding yields for numbers, keys
 * and escapes, and what decoding accepts, rejects and keeps exact. Several decoding tests encode
 * the value again and compare texts, so a loss on either side shows. The last test reads decoded
 * members into typed variables through a chain of FieldReader calls whose outcome is collected in
 * one status.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

// On failure the test is marked failed and goes on with an empty string, which then fails the
// caller's comparison too.
std::string Enc(const Value& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : "";
}

// Digits are the shortest that read back as the same double. Plain notation runs from 1e-6 up to
// but not including 1e21; outside that range an exponent is used, without zero padding (1e-7, not
// 1e-07).
TEST(JsonEncode, NumbersAsThePeersWriteThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {123456789.125, "123456789.125"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(Value(c.in)), c.want) << c.in;
}

TEST(JsonEncode, UnsupportedNumbersFail) {
  EXPECT_FALSE(Encode(Value(std::nan(""))).ok());
  EXPECT_FALSE(Encode(Value::array({std::numeric_limits<double>::infinity()})).ok());
  // Dump has no way to report an error, so it writes null where Encode refuses.
  EXPECT_EQ(Dump(Value::array({std::nan("")})), "[null]");
}

TEST(JsonEncode, SortedKeysAndHtmlSafeEscapes) {
  // Keys are ordered by their bytes: "B" (0x42), "a" (0x61), "b", then the multi-byte "é".
  Value v = {{"b", 1}, {"a", "<x & y>"}, {"B", true}, {"é", nullptr}};
  EXPECT_EQ(Enc(v), R"({"B":true,"a":"\u003cx \u0026 y\u003e","b":1,"é":null})");
  // 0x01 must be escaped, but 0x7f passes through unchanged.
  EXPECT_EQ(Enc(Value("line\n\ttab\"q\\\x01\x7f")), R"("line\n\ttab\"q\\\u0001)"
                                                    "\x7f\"");
  EXPECT_EQ(Enc(Value("\xe2\x80\xa8")), R"("\u2028")");
  // A byte that is not valid UTF-8 is replaced by U+FFFD and does not fail the encoding.
  EXPECT_EQ(Enc(Value(std::string("bad\xff"
                                  "x"))),
            R"("bad\ufffdx")");
}

TEST(JsonEncode, Indent) {
  Value v = {{"a", {1, 2}}, {"b", Value::object()}, {"c", Value::array()}};
  auto r = EncodeIndent(v, "", " ");
  ASSERT_TRUE(r.ok());
  // Empty containers stay closed on one line even when indenting.
  EXPECT_EQ(r.value(), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {},\n \"c\": []\n}");
}

TEST(JsonDecode, IntegersStayExact) {
  for (const char* text : {"9007199254740993", "-9223372036854775808", "18446744073709551615",
                           "[9007199254740993,1.5,{\"k\":12345678901234567}]"}) {
    auto v = Decode(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(Enc(v.value()), text);
  }
  // Beyond 64 bits the literal becomes the nearest double.
  EXPECT_EQ(Enc(Decode("123456789012345678901234").value()), "1.2345678901234569e+23");
  // The fraction is not kept, so 1.0 is written as 1, but the sign of a negative zero is.
  EXPECT_EQ(Enc(Decode("1.0").value()), "1");
  EXPECT_EQ(Enc(Decode("-0.0").value()), "-0");
}

TEST(JsonDecode, RejectsBadInputWithAnError) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // 100000 levels must be turned away by the depth limit, not by running out of stack.
  auto r = Decode(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("depth"), std::string::npos);

  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"\xff\"", "1 2", "NaN"}) {
    EXPECT_FALSE(Decode(bad).ok()) << bad;
  }
  // A single text of 10 MiB shows that size alone is no reason to refuse.
  std::string big = "\"" + std::string(10 << 20, 'x') + "\"";
  auto ok = Decode(big);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().get_ref<const std::string&>().size(), 10u << 20);
}

TEST(JsonDecode, NestingAtTheLimitIsAccepted) {
  std::string text(kMaxDepth, '[');
  text += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Decode(text).ok());
}

TEST(JsonFields, CaseInsensitiveAndTyped) {
  auto v = Decode(R"({"NAME":"n","count":3,"Big":1e3,"flag":true,"extra":1,"nothing":null})");
  ASSERT_TRUE(v.ok());
  std::string name;
  int64_t count = 0, big = 0;
  bool flag = false;
  std::string nothing = "keep";
  FieldReader r(v.value(), "Rec");
  // A null member leaves its target alone, so nothing remains "keep", and 1e3 is accepted as an
  // integer because it is the whole number 1000.
  r.Text("name", name)
      .Int("Count", count)
      .Int("big", big)
      .Bool("FLAG", flag)
      .Text("nothing", nothing);
  ASSERT_TRUE(r.status().ok()) << r.status().message();
  EXPECT_EQ(name, "n");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(big, 1000);
  EXPECT_TRUE(flag);
  EXPECT_EQ(nothing, "keep");

  std::string wrong;
  FieldReader bad(v.value(), "Rec");
  bad.Text("count", wrong);
  ASSERT_FALSE(bad.status().ok());
  EXPECT_EQ(bad.status().message(),
            "json: cannot unmarshal number into field Rec.count of type string");

  // Exact key wins over a key that only matches without case.
  auto both = Decode(R"({"Key":1,"key":2})").value();
  EXPECT_EQ(FindField(both, "key")->get<int>(), 2);
  // No key matches "KEY" exactly, so the first that matches without case is taken.
  EXPECT_EQ(FindField(both, "KEY")->get<int>(), 1);
}

}  // namespace
}  // namespace platform::json
