/*
 * Checks, without a server, the conversions that carry data between JSON values, BSON documents
 * and date text. Key renaming is exercised in both directions on parsed JSON. BSON is then built
 * from JSON, inspected through libbson iterators and read back, while documents built directly
 * with libbson cover kinds such as object ids and timestamps. The date cases share a fixture that
 * switches the local zone, because the expected text depends on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/mongo/bson_json.h"
#include "platform/mongo/db.h"
#include "support/json_text.h"
#include "support/zone_clock.h"

namespace platform::mongo {
namespace {

using velmora::testing::J;

// The rename reaches objects inside arrays and inside the value of a renamed key. If an object
// holds both keys, the value of "_id" replaces the one under "id". Scalars and null pass through
// unchanged.
TEST(ConvertKeyUnderlineID, RewritesEveryDepth) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{R"({"_id":"a1","name":"x","owner":{"_id":"u9"}})",
                R"({"id":"a1","name":"x","owner":{"id":"u9"}})"},
           Case{R"([{"_id":1},{"a":[{"_id":2}]}])", R"([{"id":1},{"a":[{"id":2}]}])"},
           Case{R"({"id":"old","_id":"new"})", R"({"id":"new"})"},
           Case{R"({"_id":{"_id":"inner"}})", R"({"id":{"id":"inner"}})"},
           Case{R"("text")", R"("text")"},
           Case{"null", "null"},
           Case{"3", "3"},
       }) {
    json::Value v = J(c.in);
    EXPECT_EQ(ConvertKeyUnderlineID(v), J(c.want)) << c.in;
    // The argument itself must have changed, not just the returned value, so a caller may ignore
    // the result.
    EXPECT_EQ(v, J(c.want)) << "in place: " << c.in;
  }
}

// Only an object at the very top gets "_id". Anything nested goes the other way, and elements of a
// top-level array count as nested, so {"id":1,"_id":2} inside an array becomes {"id":2}. On a
// clash the renamed key's value wins in both directions.
TEST(ConvertKeyID, TopLevelOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{R"({"id":"a1","items":[{"_id":"b"}]})", R"({"_id":"a1","items":[{"id":"b"}]})"},
           Case{R"({"id":"a1","_id":"old"})", R"({"_id":"a1"})"},
           Case{R"({"sub":{"id":"keep","_id":"x"}})", R"({"sub":{"id":"x"}})"},
           Case{R"([{"id":1,"_id":2}])", R"([{"id":2}])"},
           Case{R"("id")", R"("id")"},
       }) {
    json::Value v = J(c.in);
    EXPECT_EQ(ConvertKeyID(v), J(c.want)) << c.in;
  }
}

TEST(DeepCopy, IsIndependent) {
  json::Value original = J(R"({"a":{"b":[1,{"c":2}]}})");
  json::Value copy = DeepCopy(original);
  // The edits go through two objects and an array, so a copy sharing any of those levels would
  // alter the original.
  copy["a"]["b"][1]["c"] = 3;
  copy["a"]["b"].push_back(4);
  EXPECT_EQ(original, J(R"({"a":{"b":[1,{"c":2}]}})"));
  EXPECT_EQ(DeepCopy(J("7")), J("7"));
}

// Each number sits on or next to a limit. 2147483647 still fits int32 and 2147483648 does not;
// 9007199254740993 is 2^53 + 1, which a double cannot hold exactly; and the largest uint64 exceeds
// int64.
TEST(Bson, RoundTripKeepsKindsAndValues) {
  json::Value doc = {
      {"small", 7},
      {"negative", -2147483648LL},
      {"int32max", 2147483647},
      {"int64", 2147483648LL},
      {"beyond_double", 9007199254740993LL},
      {"int64min", std::numeric_limits<int64_t>::min()},
      {"unsigned", 18446744073709551615ULL},
      {"double", 1.5},
      {"whole_double", 2.0},
      {"text", "中文 <&>"},
      {"empty", ""},
      {"null", nullptr},
      {"flag", true},
      {"list", {1, "two", {{"three", 3}}}},
      {"nested", {{"deep", {{"deeper", json::Value::array()}}}}},
  };
  auto b = ToBson(doc);
  ASSERT_TRUE(b.ok()) << b.error().message();

  // Kinds chosen for writing: int32 where the value fits, int64 beyond, double for the rest.
  struct Kind {
    const char* key;
    bson_type_t type;
  };
  for (const Kind& k : {Kind{"small", BSON_TYPE_INT32}, Kind{"negative", BSON_TYPE_INT32},
                        Kind{"int32max", BSON_TYPE_INT32}, Kind{"int64", BSON_TYPE_INT64},
                        Kind{"beyond_double", BSON_TYPE_INT64}, Kind{"unsigned", BSON_TYPE_DOUBLE},
                        Kind{"double", BSON_TYPE_DOUBLE}, Kind{"whole_double", BSON_TYPE_DOUBLE},
                        Kind{"text", BSON_TYPE_UTF8}, Kind{"list", BSON_TYPE_ARRAY},
                        Kind{"nested", BSON_TYPE_DOCUMENT}, Kind{"null", BSON_TYPE_NULL}}) {
    // The iterator reads from the document that b owns, so b has to outlive it.
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, b->get(), k.key)) << k.key;
    EXPECT_EQ(bson_iter_type(&it), k.type) << k.key;
  }

  json::Value back = FromBson(b->get());
  json::Value want = doc;
  // The uint64 was written as a double, so it comes back rounded to 2^64 and the expectation has
  // to change with it.
  want["unsigned"] = 18446744073709551615.0;
  EXPECT_EQ(back, want);
  // Read as an integer on purpose: a detour through double would give 9007199254740992.
  EXPECT_EQ(back["beyond_double"].get<int64_t>(), 9007199254740993LL);
  EXPECT_TRUE(back["whole_double"].is_number_float());
}

// A BSON document needs named fields, so a top-level array or string is refused, while null is
// accepted.
TEST(Bson, RejectsWhatBsonCannotHold) {
  EXPECT_FALSE(ToBson(J("[1]")).ok());
  EXPECT_FALSE(ToBson(J("\"x\"")).ok());
  EXPECT_TRUE(ToBson(nullptr).ok());
  // The explicit length 3 keeps the NUL inside the key. BSON keys end at the first NUL, so this
  // one could not be stored whole.
  EXPECT_FALSE(ToBson(json::Value{{std::string("a\0b", 3), 1}}).ok());
  // A lone 0xff byte is not valid UTF-8, which BSON text requires.
  EXPECT_FALSE(ToBson(json::Value{{"bad", std::string("\xff")}}).ok());
  EXPECT_FALSE(ArrayToBson(J("{}")).ok());
}

TEST(Bson, ReadsDriverKinds) {
  bson_t* b = bson_new();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
  BSON_APPEND_OID(b, "oid", &oid);
  const uint8_t bytes[] = {'h', 'i', '!', 0xff};
  // The -1 makes libbson measure the key's length itself.
  bson_append_binary(b, "bin", -1, BSON_SUBTYPE_BINARY, bytes, 4);
  bson_decimal128_t dec;
  bson_decimal128_from_string("12.50", &dec);
  BSON_APPEND_DECIMAL128(b, "dec", &dec);
  BSON_APPEND_TIMESTAMP(b, "ts", 100, 2);
  BSON_APPEND_REGEX(b, "re", "^a", "i");
  // The value is used after the document is destroyed, so it must own its contents.
  json::Value v = FromBson(b);
  bson_destroy(b);
  EXPECT_EQ(v["oid"], "65a1b2c3d4e5f60718293a4b");
  // The first three bytes encode to "aGkh"; the leftover 0xff becomes "/w==" with padding.
  EXPECT_EQ(v["bin"], "aGkh/w==");
  EXPECT_EQ(v["dec"], "12.50");
  EXPECT_EQ(v["ts"], J(R"({"T":100,"I":2})"));
  EXPECT_EQ(v["re"], J(R"({"Pattern":"^a","Options":"i"})"));
}

// Keeps one zone override alive for the whole test and lets the test switch it between rows.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) { zone_.SetZone(tz); }
  ::velmora::testing::ZoneAndClock zone_{nullptr};
};

// Trailing zeros of the fraction are dropped: 500 ms gives ".5", 10 ms gives ".01" and 0 ms gives
// no fraction. Millisecond -1 must round down to second -1 plus 999 ms, not toward zero.
TEST_F(ZoneTest, DatesAreRfc3339InLocalTime) {
  struct Case {
    const char* tz;
    int64_t millis;
    const char* want;
  };
  // 1714558830000 ms = 2024-05-01T10:20:30Z.
  for (const Case& c : {
           Case{"UTC", 1714558830000, "2024-05-01T10:20:30Z"},
           Case{"UTC", 1714558830500, "2024-05-01T10:20:30.5Z"},
           Case{"UTC", 1714558830123, "2024-05-01T10:20:30.123Z"},
           Case{"Asia/Shanghai", 1714558830000, "2024-05-01T18:20:30+08:00"},
           Case{"America/New_York", 1714558830010, "2024-05-01T06:20:30.01-04:00"},
           Case{"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
           Case{"UTC", -1, "1969-12-31T23:59:59.999Z"},
       }) {
    // FormatDate takes no zone argument, so the zone has to be set before the call.
    SetZone(c.tz);
    EXPECT_EQ(FormatDate(c.millis), c.want) << c.tz << " " << c.millis;
  }
}

}  // namespace
}  // namespace platform::mongo
