/*
 * Checks how BuildUpdateDocuments turns a flow's update fields into three documents: values to
 * set, amounts to add, and extras that carry the display text and id of relations. A field's
 * change text picks between setting, increasing and decreasing, and the column map decides how a
 * set value is formatted or split. Fields are written as JSON and pass through
 * DecodeExtFlowSettings first, so numbers reach the builder in the form the decoder gives them.
 * The remaining tests cover exact big integers, refused input and the text form of values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "support/json_text.h"
#include "support/zone_clock.h"
#include "velmora/bll/update.h"

namespace velmora::bll {
namespace {

namespace json = platform::json;

using velmora::testing::J;

// If decoding fails, the failure is recorded and an empty list is returned, so the documents built
// from it would be empty too.
std::vector<UpdateField> Fields(const std::string& text) {
  Result<ExtFlowSettings> s = DecodeExtFlowSettings(J(R"({"updateField":)" + text + "}"));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? s->UpdateField : std::vector<UpdateField>{};
}

// One column for each way a value can be treated. A key that is not in this map, such as count or
// other, is an unknown field and follows rules of its own.
ExcelColNameTypeExtMap Columns() {
  ExcelColNameTypeExtMap m;
  m["d"].Format = "date";
  m["t"].Format = "time";
  m["dt"].Format = "datetime";
  m["c"].Format = "custom";
  // The layout is written with Go's reference time, in which 02 is the day, 01 the month, 2006 the
  // year, 15 the hour and 04 the minute. 2021-03-04 05:06:07 therefore becomes 04/03/2021 05h06.
  m["c"].Layout = "02/01/2006 15h04";
  // Custom without a layout: a date text is set as an empty string, not left out.
  m["c0"].Format = "custom";
  // A format name the builder has no rule for. The field is missing from the expected set
  // document, so its value is dropped without an error.
  m["odd"].Format = "week";
  // Indexing alone creates the entry, with all members at their defaults. A known column without a
  // format differs from an unknown key: a null for plain is left out, while a null for other is
  // set.
  m["plain"];
  m["owner"].RelateTo = "user";
  m["owner"].RelateName = "name";
  m["parts"].RelateTo = "ext_part";
  m["parts"].RelateName = "a";
  // Where RelateField is given, it is the display field and RelateName is not used: the list case
  // reads b, and elements without b are skipped.
  m["parts"].RelateField = "b";
  m["tags"].SpecialObj = "image";
  // A relation whose target has no display field (a "relate" with an id but neither
  // "relateName" nor keyed fields).
  m["bare"].RelateTo = "ext_part";
  return m;
}

class UpdateDocumentsTest : public ::testing::Test {
 protected:
  ::velmora::testing::ZoneAndClock zone_{"Asia/Shanghai"};
};

// Each case names the fields and the three documents they must give. A field without a change text
// is set, 增加 adds the value as it came, even as text, and 减少 adds the negated number, so 2 becomes
// -2.
TEST_F(UpdateDocumentsTest, BuildsSetIncrementAndExtras) {
  struct Case {
    const char* name;
    std::string fields;
    // For a relation, extras holds the display value under the column's key and the id under that
    // key with Id appended: owner gives owner and ownerId. For a list of related objects both are
    // lists, in the same order and of the same length.
    std::string set, increments, extras;
  } cases[] = {
      {"increment only",
       R"([{"id":"count","updateValue":{"value":5},"change":"增加"},
           {"id":"stock","updateValue":{"value":2},"change":"减少"}])",
       "{}", R"({"count":5,"stock":-2})", "{}"},
      {"increase by text is sent unconverted",
       R"([{"id":"count","updateValue":{"value":"5"},"change":"增加"}])", "{}", R"({"count":"5"})",
       "{}"},
      {"increase by other numeric texts",
       R"([{"id":"a","updateValue":{"value":"-2.5"},"change":"增加"},
           {"id":"b","updateValue":{"value":"+3"},"change":"增加"},
           {"id":"c","updateValue":{"value":"1e3"},"change":"增加"}])",
       "{}", R"({"a":"-2.5","b":"+3","c":"1e3"})", "{}"},
      {"formats",
       R"([{"id":"d","updateValue":{"value":"2021-03-04 05:06:07"}},
           {"id":"t","updateValue":{"value":"2021-03-04 05:06:07"}},
           {"id":"dt","updateValue":{"value":"2021-03-04"}},
           {"id":"c","updateValue":{"value":"2021-03-04 05:06:07"}},
           {"id":"c0","updateValue":{"value":"2021-03-04 05:06:07"}},
           {"id":"odd","updateValue":{"value":"2021-03-04 05:06:07"}}])",
       R"({"c":"04/03/2021 05h06","c0":"","d":"2021-03-04","dt":"2021-03-04 00:00:00","t":"05:06:07"})",
       "{}", "{}"},
      {"formatted column given number, null, list",
       R"([{"id":"d","updateValue":{"value":7}},{"id":"t","updateValue":{"value":null}},
           {"id":"dt","updateValue":{"value":[1]}}])",
       R"({"d":7,"dt":[1],"t":null})", "{}", "{}"},
      {"null: column without format vs unknown key",
       R"([{"id":"plain","updateValue":{"value":null}},{"id":"other","updateValue":{}}])",
       R"({"other":null})", "{}", "{}"},
      {"user relation object",
       R"([{"id":"owner","updateValue":{"value":{"id":"u1","name":"Ann"}}}])",
       R"({"owner":{"id":"u1","name":"Ann"}})", "{}", R"({"owner":"Ann","ownerId":"u1"})"},
      {"relation object without display field is left out",
       R"([{"id":"owner","updateValue":{"value":{"id":"u1"}}}])", "{}", "{}", "{}"},
      {"relation object without id", R"([{"id":"owner","updateValue":{"value":{"name":null}}}])",
       R"({"owner":{"name":null}})", "{}", R"({"owner":null,"ownerId":null})"},
      {"work-table relation list",
       R"([{"id":"parts","updateValue":{"value":[{"id":"p1","b":"x"},"text",{"id":"p2"},{"id":"p3","b":"y"}]}}])",
       R"({"parts":[{"b":"x","id":"p1"},{"b":"y","id":"p3"}]})", "{}",
       R"({"parts":["x","y"],"partsId":["p1","p3"]})"},
      {"relation without display field: object left out",
       R"([{"id":"bare","updateValue":{"value":{"id":"p1","x":1}}}])", "{}", "{}", "{}"},
      {"relation without display field: list left out",
       R"([{"id":"bare","updateValue":{"value":[{"id":"p1","x":1},{"id":"p2"}]}}])", "{}", "{}",
       "{}"},
      {"list column that is no relation", R"([{"id":"tags","updateValue":{"value":["a","b"]}}])",
       "{}", "{}", "{}"},
      {"object on a column that is no relation",
       R"([{"id":"tags","updateValue":{"value":{"k":1}}},{"id":"plain","updateValue":{"value":true}}])",
       R"({"plain":true,"tags":{"k":1}})", "{}", "{}"},
      {"repeated key: the later value wins",
       R"([{"id":"x","updateValue":{"value":1}},{"id":"x","updateValue":{"value":2}}])",
       R"({"x":2})", "{}", "{}"},
      {"same column set and increased",
       R"([{"id":"n","updateValue":{"value":1}},{"id":"n","updateValue":{"value":3},"change":"增加"}])",
       R"({"n":1})", R"({"n":3})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = BuildUpdateDocuments(platform::Context::Background(), Fields(c.fields), Columns());
    ASSERT_TRUE(docs.ok()) << docs.error().message();
    // Comparing the dumped text makes the way a value is written part of the check, not just its
    // numeric value.
    EXPECT_EQ(json::Dump(docs->set), json::Dump(J(c.set)));
    EXPECT_EQ(json::Dump(docs->increments), json::Dump(J(c.increments)));
    EXPECT_EQ(json::Dump(docs->extras), json::Dump(J(c.extras)));
  }
}

// The value 0 arrives as a double, and negating it gives -0. Negating it as an integer would lose
// the sign, so this pins down that small numbers are negated as doubles.
TEST_F(UpdateDocumentsTest, DecreaseByZeroIsNegativeZero) {
  auto docs = BuildUpdateDocuments(
      platform::Context::Background(),
      Fields(R"([{"id":"n","updateValue":{"value":0},"change":"减少"}])"), Columns());
  ASSERT_TRUE(docs.ok());
  double v = docs->increments["n"].get<double>();
  EXPECT_EQ(v, 0.0);
  // The comparison with 0.0 also holds for negative zero, so the sign bit has to be looked at
  // separately.
  EXPECT_TRUE(std::signbit(v));
  EXPECT_EQ(json::Dump(docs->increments), R"({"n":-0})");
}

// Integers above 2^53 keep every digit in the set document and in increases and decreases;
// those a double holds are written with the same digits as before.
TEST_F(UpdateDocumentsTest, BigIntegersStayExact) {
  // The decreases test both edges of 64-bit integers. 2^63 fits only an unsigned integer, yet its
  // negation is the smallest int64; for -2^63 it is the other way round, as the negation needs an
  // unsigned one. The largest uint64, 2^64 - 1, has a negation that fits neither, so it rounds to
  // the double -2^64.
  struct Case {
    const char* name;
    const char* value;
    const char* change;
    const char* set;
    const char* increments;
  } cases[] = {
      {"set", "9007199254740993", "", R"({"n":9007199254740993})", "{}"},
      {"set a negative one", "-9007199254740993", "", R"({"n":-9007199254740993})", "{}"},
      {"set 2^53", "9007199254740992", "", R"({"n":9007199254740992})", "{}"},
      {"set 2^53 - 1", "9007199254740991", "", R"({"n":9007199254740991})", "{}"},
      {"set the largest uint64", "18446744073709551615", "", R"({"n":18446744073709551615})", "{}"},
      {"set on a formatted column", "9007199254740993", "", R"({"n":9007199254740993})", "{}"},
      {"increase", "9007199254740993", "增加", "{}", R"({"n":9007199254740993})"},
      {"increase by a negative one", "-9007199254740993", "增加", "{}",
       R"({"n":-9007199254740993})"},
      {"decrease", "9007199254740993", "减少", "{}", R"({"n":-9007199254740993})"},
      {"decrease by a negative one", "-9007199254740993", "减少", "{}",
       R"({"n":9007199254740993})"},
      {"decrease by 2^53", "9007199254740992", "减少", "{}", R"({"n":-9007199254740992})"},
      {"decrease by 2^63", "9223372036854775808", "减少", "{}", R"({"n":-9223372036854775808})"},
      {"decrease by -2^63", "-9223372036854775808", "减少", "{}", R"({"n":9223372036854775808})"},
      // Its negation fits no 64-bit integer: a double, as every decrease was.
      {"decrease by the largest uint64", "18446744073709551615", "减少", "{}",
       R"({"n":-18446744073709551616})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExcelColNameTypeExtMap columns;
    // The column gets a date format just for the case whose name ends this way, so renaming that
    // case would silently drop the format. The number must pass through the formatting unchanged.
    if (std::string(c.name).ends_with("formatted column")) columns["n"].Format = "date";
    auto docs = BuildUpdateDocuments(platform::Context::Background(),
                                     Fields(std::string(R"([{"id":"n","updateValue":{"value":)") +
                                            c.value + R"(},"change":")" + c.change + R"("}])"),
                                     columns);
    ASSERT_TRUE(docs.ok()) << docs.error().message();
    // The expected text is not decoded first, so no rounding on that side could hide a lost digit.
    EXPECT_EQ(json::Encode(docs->set).value(), c.set);
    EXPECT_EQ(json::Encode(docs->increments).value(), c.increments);
  }
}

TEST_F(UpdateDocumentsTest, FailuresBeforeAnythingIsSent) {
  // Each case must fail as a whole, even where an earlier field such as note is fine. A decrease
  // needs a real number and refuses the text "5", which an increase would accept. Text for an
  // increase must be one finite number with nothing around it: 1e400 is beyond the range of a
  // double, "5 " has a trailing space and +-5 has two signs. The check on a leading $ applies to
  // set, increase and decrease alike.
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"([{"id":"n","updateValue":{"value":"5"},"change":"减少"}])", "该字段不是数字"},
      {R"([{"id":"n","updateValue":{"value":null},"change":"减少"}])", "该字段值为空"},
      {R"([{"id":"n","updateValue":{"value":{"a":1}},"change":"减少"}])", "该字段不是数字"},
      // An increase that no column can add, refused before the set document is written.
      {R"([{"id":"note","updateValue":{"value":"x"}},
           {"id":"n","updateValue":{"value":"abc"},"change":"增加"}])",
       "更新字段[n]的增加值[abc]不是数字"},
      {R"([{"id":"n","updateValue":{"value":"NaN"},"change":"增加"}])",
       "更新字段[n]的增加值[NaN]不是数字"},
      {R"([{"id":"n","updateValue":{"value":"-Inf"},"change":"增加"}])",
       "更新字段[n]的增加值[-Inf]不是数字"},
      {R"([{"id":"n","updateValue":{"value":"1e400"},"change":"增加"}])",
       "更新字段[n]的增加值[1e400]不是数字"},
      {R"([{"id":"n","updateValue":{"value":"5 "},"change":"增加"}])",
       "更新字段[n]的增加值[5 ]不是数字"},
      {R"([{"id":"n","updateValue":{"value":"+-5"},"change":"增加"}])",
       "更新字段[n]的增加值[+-5]不是数字"},
      {R"([{"id":"n","updateValue":{"value":""},"change":"增加"}])",
       "更新字段[n]的增加值[]不是数字"},
      {R"([{"id":"n","updateValue":{"value":null},"change":"增加"}])",
       "更新字段[n]的增加值[<nil>]不是数字"},
      {R"([{"id":"n","updateValue":{"value":true},"change":"增加"}])",
       "更新字段[n]的增加值[true]不是数字"},
      {R"([{"id":"n","updateValue":{"value":[1]},"change":"增加"}])",
       "更新字段[n]的增加值[[1]]不是数字"},
      // A column id that begins with "$" would be an operator of the update.
      {R"([{"id":"$unset","updateValue":{"value":{"code":""}}}])",
       "更新字段[$unset]以$开头,不是工作表的字段,不能更新"},
      {R"([{"id":"note","updateValue":{"value":"x"}},
           {"id":"$set","updateValue":{"value":1},"change":"增加"}])",
       "更新字段[$set]以$开头,不是工作表的字段,不能更新"},
      {R"([{"id":"$rename","updateValue":{"value":1},"change":"减少"}])",
       "更新字段[$rename]以$开头,不是工作表的字段,不能更新"},
  };
  for (const auto& c : cases) {
    auto docs = BuildUpdateDocuments(platform::Context::Background(), Fields(c.fields), Columns());
    ASSERT_FALSE(docs.ok()) << c.fields;
    // The full message is compared, including the column id and the refused value as text, where
    // null appears as <nil> and a list as its JSON.
    EXPECT_EQ(docs.error().message(), c.error);
  }
  // Kept out of the table because the exact wording is not fixed here; the message just has to
  // contain the refused text. Month 13 and day 45 exist in no calendar, so the date format of
  // column d cannot be applied.
  auto bad_date = BuildUpdateDocuments(
      platform::Context::Background(),
      Fields(R"([{"id":"d","updateValue":{"value":"2021-13-45"}}])"), Columns());
  ASSERT_FALSE(bad_date.ok());
  EXPECT_NE(bad_date.error().message().find("2021-13-45"), std::string::npos);
}

// Text comes out bare, without the quotes JSON would add, and null is written as <nil>; an object
// is written as compact JSON.
TEST(ValueText, GenericForms) {
  EXPECT_EQ(ValueText(json::Value(nullptr)), "<nil>");
  EXPECT_EQ(ValueText(json::Value("a b")), "a b");
  EXPECT_EQ(ValueText(json::Value(2.5)), "2.5");
  EXPECT_EQ(ValueText(J(R"({"a":[1,true]})")), R"({"a":[1,true]})");
}

}  // namespace
}  // namespace velmora::bll
