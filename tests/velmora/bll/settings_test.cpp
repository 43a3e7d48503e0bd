/*
 * Checks how JSON becomes ExtFlowSettings and ExcelColNameTypeExt. Texts are decoded to generic
 * JSON first and then handed to the two decoders, whose results are compared field by field. The
 * main rules covered are key matching without regard to case, defaults for absent or null members,
 * errors for members of the wrong kind, and the choice between double and exact integer for
 * numbers in generic values.
 */
#include "velmora/bll/settings.h"

#include <gtest/gtest.h>

namespace velmora::bll {
namespace {

// Bad JSON in a test is reported here but yields null, which the settings decoder accepts as empty
// settings. Look at this failure first when later checks complain about missing fields.
json::Value Parse(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return v.ok() ? *v : json::Value();
}

// Absent members leave their defaults: empty strings, an empty list and a null query. The update
// value was written as the integer 3 but arrives as a double.
TEST(ExtFlowSettings, OnlyTableAndOneField) {
  Result<ExtFlowSettings> decoded = DecodeExtFlowSettings(Parse(R"({"table":{"id":"T1"},
      "updateField":[{"id":"price","updateValue":{"value":3},"change":""}]})"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const ExtFlowSettings& s = *decoded;
  EXPECT_EQ(s.Table.ID, "T1");
  EXPECT_EQ(s.Table.Name, "");
  EXPECT_EQ(s.SelectTyp, "");
  EXPECT_TRUE(s.SelectRecord.empty());
  EXPECT_TRUE(s.Query.is_null());
  ASSERT_EQ(s.UpdateField.size(), 1u);
  EXPECT_EQ(s.UpdateField[0].ID, "price");
  EXPECT_EQ(s.UpdateField[0].Change, "");
  EXPECT_TRUE(s.UpdateField[0].UpdateValue.Value.is_number_float());
  EXPECT_EQ(s.UpdateField[0].UpdateValue.Value.get<double>(), 3.0);
}

TEST(ExtFlowSettings, KeysWithoutRegardToCaseAndUnknownKeysIgnored) {
  Result<ExtFlowSettings> decoded = DecodeExtFlowSettings(Parse(R"({
      "TABLE": {"ID": "T1", "Name": "orders", "TITLE": "Orders", "extra": 1},
      "selecttype": "记录选择",
      "SelectRecord": [{"id": "r1", "name": "one"}, null, {"Id": "r2"}],
      "updateField": [{"ID": "qty", "NAME": "Qty", "UpdateValue": {"id": "v", "name": "n",
                        "value": {"a": [1, 2.5, -3]}}, "CHANGE": "增加"}],
      "query": {"n": 7, "x": [1, {"y": 18446744073709551615}]},
      "unknown": {"anything": true}})"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const ExtFlowSettings& s = *decoded;
  EXPECT_EQ(s.Table.ID, "T1");
  EXPECT_EQ(s.Table.Name, "orders");
  EXPECT_EQ(s.Table.Title, "Orders");
  EXPECT_EQ(s.SelectTyp, "记录选择");
  ASSERT_EQ(s.SelectRecord.size(), 3u);
  EXPECT_EQ(s.SelectRecord[0].ID, "r1");
  EXPECT_EQ(s.SelectRecord[0].Name, "one");
  // The null in the middle of the list still takes up a place, as a record with empty fields.
  // Skipping it would move r2 to index 1.
  EXPECT_EQ(s.SelectRecord[1].ID, "");
  EXPECT_EQ(s.SelectRecord[2].ID, "r2");
  ASSERT_EQ(s.UpdateField.size(), 1u);
  const UpdateField& f = s.UpdateField[0];
  EXPECT_EQ(f.ID, "qty");
  EXPECT_EQ(f.Name, "Qty");
  EXPECT_EQ(f.Change, "增加");
  EXPECT_EQ(f.UpdateValue.ID, "v");
  EXPECT_EQ(f.UpdateValue.Name, "n");
  // Numbers inside generic values are doubles, but for integers a double would round.
  const json::Value& a = f.UpdateValue.Value["a"];
  // Conversion reaches into nested arrays and objects, so 1 and -3 inside the list are doubles
  // just as 2.5 is.
  for (const auto& n : a) EXPECT_TRUE(n.is_number_float()) << n;
  EXPECT_EQ(a[2].get<double>(), -3.0);
  EXPECT_TRUE(s.Query["n"].is_number_float());
  // This is 2^64 - 1; the nearest double is 2^64, so converting it would change the value. It
  // stays an unsigned integer although n, in the same query, became a double.
  EXPECT_TRUE(s.Query["x"][1]["y"].is_number_unsigned());
  EXPECT_EQ(s.Query["x"][1]["y"].get<uint64_t>(), 18446744073709551615u);
}

// Integers that a double holds exactly become doubles written with the same digits; beyond
// +-2^53 they stay the exact integers they were, in update values and in the query alike.
TEST(ExtFlowSettings, IntegersADoubleWouldRoundStayExact) {
  struct Case {
    const char* number;
    // True where the number is expected to be held as a double after decoding.
    bool is_double;
  } cases[] = {
      {"5", true},
      {"-3", true},
      {"9007199254740991", true},   // 2^53 - 1
      {"9007199254740992", true},   // 2^53
      {"-9007199254740992", true},  // -2^53
      {"9007199254740993", false},  // 2^53 + 1: a double would give ...992
      {"-9007199254740993", false},
      {"1152921504606846977", false},  // 2^60 + 1
      {"9223372036854775807", false},  // the largest int64
      {"-9223372036854775808", false},
      {"18446744073709551615", false},  // the largest uint64
      {"2.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string n = c.number;
    // The same digits are pasted into an update value and into a nested list of the query, so both
    // paths are held to one rule.
    Result<ExtFlowSettings> decoded =
        DecodeExtFlowSettings(Parse(R"({"updateField":[{"updateValue":{"value":)" + n +
                                    R"(}}],"query":{"q":{"$in":[)" + n + "]}}}"));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const json::Value& value = decoded->UpdateField[0].UpdateValue.Value;
    const json::Value& in_query = decoded->Query["q"]["$in"][0];
    EXPECT_EQ(value.is_number_float(), c.is_double);
    EXPECT_EQ(in_query.is_number_float(), c.is_double);
    // The kind of number alone would not show a lost digit, so the written text is compared as
    // well. A double 5 must be written as 5 and not as 5.0 for this to hold.
    EXPECT_EQ(json::Encode(value).value(), n);
    EXPECT_EQ(json::Encode(in_query).value(), n);
  }
}

// Each text has one member of the wrong kind, at various depths, and the last is an array where
// the settings object belongs. A wrong kind is refused rather than converted: the id 5 does not
// become the text "5".
TEST(ExtFlowSettings, WrongKindsAreErrors) {
  const char* bad[] = {
      R"({"table":"T1"})",
      R"({"table":{"id":5}})",
      R"({"selectType":1})",
      R"({"selectRecord":{"id":"r1"}})",
      R"({"selectRecord":["r1"]})",
      R"({"updateField":[{"updateValue":[]}]})",
      R"({"updateField":[{"change":true}]})",
      R"({"query":"x"})",
      R"({"query":[1]})",
      R"([])",
  };
  for (const char* text : bad) {
    Result<ExtFlowSettings> st = DecodeExtFlowSettings(Parse(text));
    ASSERT_FALSE(st.ok()) << text;
    // Just the common start of the message is checked, since the rest may differ from case to
    // case.
    EXPECT_NE(st.error().message().find("json: cannot unmarshal"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(st.error().code(), platform::ErrorCode::kInvalidArgument) << text;
  }
  // Nulls read nothing.
  EXPECT_TRUE(DecodeExtFlowSettings(
                  Parse(R"({"table":null,"selectRecord":null,"query":null,"updateField":null})"))
                  .ok());
  // A null in place of the whole object counts as settings with nothing set, not as a wrong kind.
  EXPECT_TRUE(DecodeExtFlowSettings(json::Value()).ok());
}

// Each member gets a value of its own where its kind allows, so two swapped text fields would
// show. The JSON key type is stored in DataType, the one name here that differs by more than
// capitals.
TEST(ExcelColNameTypeExt, EveryField) {
  Result<ExcelColNameTypeExt> decoded = DecodeExcelColNameTypeExt(Parse(R"({
      "name":"Parts","type":"array","fieldType":"part","required":true,"relateTo":"ext_part",
      "dbType":"int","format":"custom","layout":"2006-01-02","relateName":"a","specialObj":"image",
      "unique":true,"isForeign":true,"relateField":"b"})"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const ExcelColNameTypeExt& c = *decoded;
  EXPECT_EQ(c.Name, "Parts");
  EXPECT_EQ(c.DataType, "array");
  EXPECT_EQ(c.FieldType, "part");
  EXPECT_TRUE(c.Required);
  EXPECT_EQ(c.RelateTo, "ext_part");
  EXPECT_EQ(c.DbType, "int");
  EXPECT_EQ(c.Format, "custom");
  EXPECT_EQ(c.Layout, "2006-01-02");
  EXPECT_EQ(c.RelateName, "a");
  EXPECT_EQ(c.SpecialObj, "image");
  EXPECT_TRUE(c.Unique);
  EXPECT_TRUE(c.IsForeign);
  EXPECT_EQ(c.RelateField, "b");
  // A boolean member does not accept the text "true".
  EXPECT_FALSE(DecodeExcelColNameTypeExt(Parse(R"({"unique":"true"})")).ok());
}

}  // namespace
}  // namespace velmora::bll
