/*
 * Checks how BuildSelectionFilter turns a flow's selection settings into a query filter, and how
 * words such as 今天 and 昨天 become time windows. The fixture stops the clock at one instant, fills a
 * column map and captures log output; a test then sets the kind, records and query, builds, and
 * compares the filter, the listed periods or the log lines. Range definitions mostly go through
 * one helper that resets the settings first, and expected JSON is written with placeholders for
 * the windows. Three outcomes are kept apart: an error, no filter at all, and a filter that is
 * JSON null.
 */
#include "velmora/bll/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/base/text.h"
#include "support/log_capture.h"
#include "support/zone_clock.h"

namespace velmora::bll {
namespace {

using velmora::testing::ZoneAndClock;

// Windows are half-open. The fixture stops the clock at 2021-06-16 10:20:30, so today runs from
// midnight on the 16th up to, but not including, midnight on the 17th, where the next day would
// begin.
constexpr const char* kToday = R"({"$gte":"2021-06-16 00:00:00","$lt":"2021-06-17 00:00:00"})";
constexpr const char* kYesterday = R"({"$gte":"2021-06-15 00:00:00","$lt":"2021-06-16 00:00:00"})";

// A text that does not decode is recorded as a failure but does not stop the test, because a
// function returning a value cannot use ASSERT. The caller then goes on with a null value.
json::Value Parse(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().message();
  return v.ok() ? *v : json::Value();
}

// Expected JSON with TODAY and YESTERDAY standing for the windows at the test's instant.
json::Value Expect(std::string_view text) {
  // The placeholders stand unquoted in the expected text, since each is replaced by a whole JSON
  // object; the text is valid JSON only after both replacements, so decoding has to come last.
  return Parse(
      platform::ReplaceAll(platform::ReplaceAll(text, "TODAY", kToday), "YESTERDAY", kYesterday));
}

// Shared state for each test: a stopped clock, three columns and empty settings. GoogleTest builds
// a new fixture per test, so changes to columns_ or settings_ do not leak into the next one, but
// they do carry over between the rounds of a loop inside a test.
class SelectionFilter : public ::testing::Test {
 protected:
  SelectionFilter() : zone_("Asia/Shanghai") {
    // The time must be stopped before any test asks for Now(), or the expected windows would
    // depend on the day the test runs.
    zone_.Stop(2021, 6, 16, 10, 20, 30);
    columns_["C"] = Column("datetime");
    columns_["C2"] = Column("date");
    // D is a known column without a format, so a time word in it has to stay plain text. It is the
    // counterpart to C and C2, whose formats make them time columns.
    columns_["D"] = Column("");
  }

  static ExcelColNameTypeExt Column(std::string format) {
    ExcelColNameTypeExt c;
    c.Format = std::move(format);
    c.IsForeign = true;
    return c;
  }

  // The filter for a range definition over `query` (JSON text, null allowed).
  json::Value Range(std::string_view query) {
    // Starts from fresh settings so that records or a query from an earlier call cannot matter.
    // columns_ is left alone, which lets a test change a column before calling.
    settings_ = ExtFlowSettings();
    settings_.SelectTyp = "范围定义";
    settings_.Query = Parse(query);
    auto r = BuildSelectionFilter(settings_, columns_, platform::timex::Now(), "p1");
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || !r->filter.has_value()) {
      ADD_FAILURE() << "no filter for " << query;
      // Reading an empty optional would be undefined behaviour, so a marker string is returned
      // instead. The caller's comparison then fails too and prints the name of its case.
      return json::Value("missing");
    }
    return *r->filter;
  }

  ZoneAndClock zone_;
  velmora::testing::LogCapture capture_;
  ExcelColNameTypeExtMap columns_;
  ExtFlowSettings settings_;
};

TEST_F(SelectionFilter, RecordSelectionKeepsOrderAndDuplicates) {
  settings_.SelectTyp = "记录选择";
  // Four records give four ids: the repeated r1 is not merged and the blank id is not dropped. The
  // second member of each record does not reach the filter.
  settings_.SelectRecord = {{"r1", "a"}, {"r2", "b"}, {"r1", "c"}, {"", "d"}};
  // A time word under $or is something a range definition would rewrite, so finding it unchanged
  // afterwards shows that record selection leaves the query alone.
  settings_.Query = Parse(R"({"$or":[{"C":"今天"}]})");
  auto r = BuildSelectionFilter(settings_, columns_, platform::timex::Now(), "p1");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->filter.has_value());
  EXPECT_EQ(json::Dump(*r->filter), R"({"_id":{"$in":["r1","r2","r1",""]}})");
  // The query is not walked.
  EXPECT_EQ(settings_.Query, Parse(R"({"$or":[{"C":"今天"}]})"));
}

// With no records the result is a success whose optional is empty. That differs from an optional
// holding null, and from an $in over an empty list.
TEST_F(SelectionFilter, EmptyRecordSelectionIsNothingToUpdate) {
  settings_.SelectTyp = "记录选择";
  auto r = BuildSelectionFilter(settings_, columns_, platform::timex::Now(), "p1");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->filter.has_value());
  EXPECT_EQ(capture_.logs(), std::vector<std::string>{"debug: 记录选择长度为0"});
}

// NaN has no JSON form, so the query cannot be written as text. The failure comes for each kind,
// even for record selection, which takes nothing from the query for its filter.
TEST_F(SelectionFilter, QueryThatCannotBeSerialisedFailsEveryKind) {
  for (const char* kind : {"记录选择", "范围定义", ""}) {
    // The loop expects exactly one line per round, so lines from the round before must go first.
    capture_.Clear();
    settings_ = ExtFlowSettings();
    settings_.SelectTyp = kind;
    // One record is given so that the record kind would otherwise produce a filter rather than end
    // early as an empty selection.
    settings_.SelectRecord = {{"r1", ""}};
    settings_.Query = json::Value{{"C", std::numeric_limits<double>::quiet_NaN()}};
    auto r = BuildSelectionFilter(settings_, columns_, platform::timex::Now(), "p1");
    ASSERT_FALSE(r.ok()) << kind;
    EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
    EXPECT_EQ(capture_.logs(), std::vector<std::string>{
                                   "error: 流程中序列化过滤参数失败:json: unsupported value: NaN"});
  }
}

TEST_F(SelectionFilter, OtherSelectionKindsGiveANullFilter) {
  // The kind has to match in full: a trailing space or the shortened 范围 already makes it another
  // kind. The records and the query given below are then both ignored.
  for (const char* kind : {"", "范围定义 ", "记录选择 ", "other", "范围"}) {
    settings_ = ExtFlowSettings();
    settings_.SelectTyp = kind;
    settings_.SelectRecord = {{"r1", ""}};
    settings_.Query = Parse(R"({"$and":[{"C":"今天"}]})");
    auto r = BuildSelectionFilter(settings_, columns_, platform::timex::Now(), "p1");
    ASSERT_TRUE(r.ok()) << kind;
    ASSERT_TRUE(r->filter.has_value()) << kind;
    EXPECT_TRUE(r->filter->is_null()) << kind;
    EXPECT_EQ(settings_.Query, Parse(R"({"$and":[{"C":"今天"}]})")) << kind;
  }
}

// Together these cases fix how far the walk goes: fields at the top level, fields of objects
// directly in a top-level $or, and fields of objects in an $and inside those. Time words anywhere
// deeper, or under a top-level $and, stay as they were. An unknown unit such as 前3个月 still becomes
// a window, with two empty bounds.
TEST_F(SelectionFilter, RangeDefinitionCases) {
  struct Case {
    const char* name;
    const char* query;
    const char* want;
  } cases[] = {
      {"filter member replaces the query", R"({"filter":{"C":{"$gt":5}},"other":1})",
       R"({"C":{"$gt":5}})"},
      {"filter member that is no object", R"({"filter":"x","C":"今天"})",
       R"({"filter":"x","C":TODAY})"},
      {"operators", R"({"$or":[{"C":"今天"},{"C":"昨天"}],"D":"a$"})",
       R"({"$or":[{"C":TODAY},{"C":YESTERDAY}],"D":"a$"})"},
      {"column without format and unknown key", R"({"D":"今天","X":"今天"})",
       R"({"D":"今天","X":"今天"})"},
      {"system time field without a column", R"({"createTime":"昨天","modifyTime":"今天"})",
       R"({"createTime":YESTERDAY,"modifyTime":TODAY})"},
      {"top-level and is not walked", R"({"$and":[{"C":"今天"}]})", R"({"$and":[{"C":"今天"}]})"},
      {"and inside or is walked, or inside that and is not",
       R"({"$or":[{"$and":[{"C":"今天","$or":[{"C":"今天"}]}]}]})",
       R"({"$or":[{"$and":[{"C":TODAY,"$or":[{"C":"今天"}]}]}]})"},
      {"non-objects skipped", R"({"$or":[1,"今天",null,[{"C":"今天"}],{"$and":[2,{"C":"昨天"}]}]})",
       R"({"$or":[1,"今天",null,[{"C":"今天"}],{"$and":[2,{"C":YESTERDAY}]}]})"},
      {"or that is no array", R"({"$or":{"C":"今天"}})", R"({"$or":{"C":"今天"}})"},
      {"and that is no array is a field", R"({"$or":[{"$and":{"C":"今天"},"C":"今天"}]})",
       R"({"$or":[{"$and":{"C":"今天"},"C":TODAY}]})"},
      {"deeper nesting untouched", R"({"$or":[{"$or":[{"C":"今天"}]}]})",
       R"({"$or":[{"$or":[{"C":"今天"}]}]})"},
      {"operator with date and number", R"({"C":{"$gte":"2021-05-01","$lt":7}})",
       R"({"C":{"$gte":"2021-05-01 00:00:00","$lt":7}})"},
      {"operator with bad number", R"({"C":{"$gte":"前3.5天","$lt":"今天"}})",
       R"({"C":{"$gte":"前3.5天","$lt":TODAY}})"},
      {"nested operator objects untouched", R"({"C":{"$not":{"$eq":"今天"}}})",
       R"({"C":{"$not":{"$eq":"今天"}}})"},
      {"empty string", R"({"C":""})", R"({"C":""})"},
      {"date string that does not parse", R"({"C":"2021/05/01"})", R"({"C":"2021/05/01"})"},
      {"other values untouched", R"({"C":[ "今天"],"createTime":true,"modifyTime":3})",
       R"({"C":["今天"],"createTime":true,"modifyTime":3})"},
      {"unknown unit", R"({"C":"前3个月"})", R"({"C":{"$gte":"","$lt":""}})"},
      {"null query", "null", "null"},
      {"empty query", "{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Range(c.query), Expect(c.want)) << c.name;
}

// Each time condition looked at is listed in the order met, with what it became; a record
// selection looks at none.
TEST_F(SelectionFilter, ListsEachTimeConditionItLookedAt) {
  // The number 7 and the column D are missing from the expected list: one is no text, the other
  // has no format. The text x on C2 is listed as kept, because it was looked at but is no time.
  // $or sorts before C2 and createTime in byte order, so its C comes first.
  const char* query =
      R"({"$or":[{"C":{"$gte":"今天","$lt":7}}],"C2":"x","D":"今天","createTime":"昨天"})";
  struct Case {
    const char* kind;
    const char* periods;
  } cases[] = {
      {"范围定义", R"([{"field":"C","value":"今天","became":TODAY,"kept":false},
                       {"field":"C2","value":"x","became":"x","kept":true},
                       {"field":"createTime","value":"昨天","became":YESTERDAY,"kept":false}])"},
      {"记录选择", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    settings_ = ExtFlowSettings();
    settings_.SelectTyp = c.kind;
    settings_.SelectRecord = {{"r1", ""}};
    settings_.Query = Parse(query);
    auto r = BuildSelectionFilter(settings_, columns_, platform::timex::Now(), "p1");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Made an array explicitly, so that a run listing nothing compares equal to [] rather than
    // being null.
    json::Value listed = json::Value::array();
    for (const TimeCondition& p : r->periods) {
      listed.push_back(
          {{"field", p.field}, {"value", p.value}, {"became", p.became}, {"kept", p.kept}});
    }
    EXPECT_EQ(listed, Expect(c.periods));
  }
}

// Twelve is two kinds of field (formatted column, system time field) times two forms (plain text,
// operator object) times three levels (top, $or, $and inside $or). D is added at the inner levels
// to show that a column without a format stays untouched there as well.
TEST_F(SelectionFilter, TheTwelvePlaces) {
  const json::Value got = Range(R"({
      "C": {"$gte": "今天", "$ne": 5},
      "C2": "今天",
      "createTime": {"$lt": "昨天"},
      "modifyTime": "昨天",
      "$or": [
        {"$and": [{"C": {"$eq": "今天"}, "C2": "今天", "createTime": {"$eq": "昨天"},
                     "modifyTime": "昨天", "D": "今天"}]},
        {"C": {"$eq": "今天"}, "C2": "今天", "createTime": {"$gt": "昨天"}, "modifyTime": "昨天",
         "D": {"$eq": "今天"}}
      ]})");
  EXPECT_EQ(got, Expect(R"({
      "C": {"$gte": TODAY, "$ne": 5},
      "C2": TODAY,
      "createTime": {"$lt": YESTERDAY},
      "modifyTime": YESTERDAY,
      "$or": [
        {"$and": [{"C": {"$eq": TODAY}, "C2": TODAY, "createTime": {"$eq": YESTERDAY},
                   "modifyTime": YESTERDAY, "D": "今天"}]},
        {"C": {"$eq": TODAY}, "C2": TODAY, "createTime": {"$gt": YESTERDAY},
         "modifyTime": YESTERDAY, "D": {"$eq": "今天"}}
      ]})"));
}

TEST_F(SelectionFilter, SystemTimeColumnWithoutFormatIsAColumn) {
  // An entry in the column map takes precedence over the built-in handling of the system time
  // fields. createTime now has an entry with no format and keeps its word, while modifyTime has
  // none and still becomes a window.
  columns_["createTime"] = Column("");
  EXPECT_EQ(Range(R"({"createTime":"昨天","modifyTime":"昨天"})"),
            Expect(R"({"createTime":"昨天","modifyTime":YESTERDAY})"));
}

// The C and createTime inside $or are converted without leaving a line here. D leaves just the
// line saying its key was found, since without a format its value is not examined.
TEST_F(SelectionFilter, DiagnosticLinesAtTheTopLevelOnly) {
  (void)Range(R"({"C":"前3天","D":"x","createTime":"今天","modifyTime":{"$gt":"今天"},
                   "$or":[{"C":"今天","createTime":"今天"}]})");
  // Keys are visited in byte order.
  EXPECT_EQ(capture_.lines(), (std::vector<std::string>{
                                  "excelColNameTypeExtMap[key] in: C",
                                  "originTime: 前3天",
                                  "intervalNumber: 3",
                                  "interval: 天",
                                  "excelColNameTypeExtMap[key] in: D",
                                  "createTime[key] in: createTime val: 今天",
                                  "val.(string): 今天",
                                  R"(createTime[key] in: modifyTime val: {"$gt":"今天"})",
                              }));
}

}  // namespace
}  // namespace velmora::bll
