// Property tests: random period texts and random queries never crash or throw, and every window
// or date-time that comes back is well formed.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "support/log_capture.h"
#include "support/zone_clock.h"
#include "velmora/bll/period.h"
#include "velmora/bll/selection.h"

namespace velmora::bll {
namespace {

using platform::timex::Date;
using platform::timex::Time;
using velmora::testing::ZoneAndClock;

// Checks for the shape "2021-05-01 08:00:00", 19 characters long. Only the positions of digits and
// separators count, not the ranges, so a month of 99 would pass.
bool IsTimeText(const std::string& s) {
  if (s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // In this pattern '0' stands for any digit; the other characters must match exactly.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

// Empty when `v` is a well-formed window; otherwise what is wrong with it.
std::string WindowProblem(const json::Value& v) {
  if (!v.is_object() || v.size() != 2 || !v.contains("$gte") || !v.contains("$lt")) {
    return "not a window: " + json::Dump(v);
  }
  if (!v["$gte"].is_string() || !v["$lt"].is_string()) return "bounds not text: " + json::Dump(v);
  const std::string& a = v["$gte"].get_ref<const std::string&>();
  const std::string& b = v["$lt"].get_ref<const std::string&>();
  // A window with both bounds empty is well formed. One empty bound beside a filled one is not,
  // since IsTimeText rejects the empty text below.
  if (a.empty() && b.empty()) return "";
  if (!IsTimeText(a) || !IsTimeText(b)) return "malformed bounds: " + json::Dump(v);
  return "";
}

// Empty when a conversion result is acceptable.
std::string ResultProblem(const std::optional<json::Value>& r) {
  // No value means that the text was not converted, which is a valid outcome for random input.
  if (!r) return "";
  if (r->is_string()) {
    const std::string& s = r->get_ref<const std::string&>();
    return s.empty() || IsTimeText(s) ? "" : "malformed text: " + s;
  }
  return WindowProblem(*r);
}

// Draws all its values from one seeded engine, so a run can be repeated with the same seed. Every
// draw moves the shared state on: adding or reordering one changes all inputs generated after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Both ends are included, which is why callers pick from an array with size - 1.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Half of the texts are built like periods or dates, the rest are random pieces.
  std::string Text() {
    if (Int(0, 1) == 0) return Pieces();
    // Repeated entries act as weights: "前" and "后" each come up in two of five draws, "当前" in one.
    static const char* const kPrefix[] = {"前", "后", "当前", "前", "后"};
    // Includes zero, a negative count, a fraction, both limits of a 64-bit integer and no number
    // at all.
    static const char* const kNumber[] = {
        "0",      "1", "3", "-2", "12", "1.5", "9223372036854775807", "-9223372036854775808",
        "400000", ""};
    static const char* const kUnit[] = {"天", "周", "月", "年", "季度", "时", "分", "秒", "个月"};
    static const char* const kWhole[] = {"今天",
                                         "昨天",
                                         "明天",
                                         "本周",
                                         "上周",
                                         "今年",
                                         "去年",
                                         "明年",
                                         "2021-05-01",
                                         "2021-05-01 8:00:00",
                                         "2021-05-01T08:00:00.123Z",
                                         "2021-05-01T08:00:00+08:00",
                                         "0000-01-01",
                                         "9999-12-31 23:59:59"};
    // One time in three a whole phrase or date is used; otherwise a period is put together from
    // prefix, number and unit.
    switch (Int(0, 2)) {
      case 0:
        return kWhole[Int(0, std::size(kWhole) - 1)];
      default: {
        std::string s = kPrefix[Int(0, std::size(kPrefix) - 1)];
        // "当前" goes straight before the unit, as in "当前月", while the others take a number, as in
        // "前3天".
        if (s != "当前") s += kNumber[Int(0, std::size(kNumber) - 1)];
        s += kUnit[Int(0, std::size(kUnit) - 1)];
        // A third of the periods also get the suffix, for instance "前3天当前".
        if (Int(0, 2) == 0) s += "当前";
        return s;
      }
    }
  }

  // Joins up to six random pieces without regard to meaning; no piece at all gives the empty text.
  std::string Pieces() {
    // Chosen to sit at the edges of parsing: 9223372036854775807 is the largest signed 64-bit
    // integer and the next entry is one past it, 2021-02-29 is no real date, and "\xE5" and "\xff"
    // are not valid UTF-8 by themselves.
    static const char* const kPieces[] = {
        "前",
        "后",
        "当前",
        "天",
        "周",
        "月",
        "年",
        "季度",
        "时",
        "分",
        "秒",
        "个",
        "今天",
        "昨天",
        "明天",
        "本周",
        "上周",
        "今年",
        "去年",
        "明年",
        "-",
        ".",
        "+",
        " ",
        "0",
        "1",
        "3",
        "12",
        "9223372036854775807",
        "9223372036854775808",
        "99999999999999999999",
        "2021-05-01",
        "2021-02-29",
        " 08:00:00",
        "T23:59:59",
        "Z",
        "+08:00",
        ".123",
        "@#$",
        "\"",
        "\\",
        "'",
        "\xE5",
        "\xff",
        "\x00",
        "0000-01-01",
        "9999-12-31 23:59:59",
    };
    std::string s;
    const int n = Int(0, 6);
    for (int i = 0; i < n; ++i) {
      // One step in ten adds a single raw byte instead, from 0 to 255, so the text may hold
      // control characters or broken UTF-8.
      if (Int(0, 9) == 0) {
        s.push_back(static_cast<char>(Int(0, 255)));
      } else {
        s += kPieces[Int(0, std::size(kPieces) - 1)];
      }
    }
    return s;
  }

  // Builds an object from up to five draws. A key drawn twice overwrites its earlier value, so
  // there may be fewer members than draws. Query passes `depth` on unchanged and Any lowers it,
  // which bounds the mutual recursion.
  json::Value Query(int depth) {
    // "C" is listed twice so that the column given a date-time format in the filter test comes up
    // more often. The "@#$" keys are the stored form of the operators.
    static const char* const kKeys[] = {"C",    "C",    "D",     "createTime", "modifyTime",
                                        "$or",  "$and", "@#$or", "@#$and",     "filter",
                                        "$gte", "$lt",  "x"};
    json::Value obj = json::Value::object();
    const int n = Int(0, 5);
    for (int i = 0; i < n; ++i) {
      const std::string key = kKeys[Int(0, std::size(kKeys) - 1)];
      // Time fields hold texts or operator objects of texts more often than anything else.
      const bool field = key == "C" || key == "createTime" || key == "modifyTime";
      if (field && Int(0, 1) == 0) {
        obj[key] = Int(0, 1) ? json::Value(Text()) : json::Value{{"$gte", Text()}, {"$lt", Text()}};
      } else {
        obj[key] = Any(depth);
      }
    }
    return obj;
  }

  json::Value Any(int depth) {
    // At depth 0 only the cases up to 5 can be drawn; these are plain values, so the nesting ends
    // there.
    switch (Int(0, depth > 0 ? 9 : 5)) {
      case 0:
        return nullptr;
      case 1:
        return Int(0, 1) == 1;
      case 2:
        // Quarters between -25 and 25 are exact in binary, so writing them as text and reading
        // them back does not alter them.
        return static_cast<double>(Int(-100, 100)) / 4;
      case 3:
      case 4:
      case 5:
        return Text();
      case 6:
      case 7: {
        json::Value arr = json::Value::array();
        const int n = Int(0, 4);
        // Two elements in three are queries, the shape that operand lists of "$or" and "$and"
        // have.
        for (int i = 0; i < n; ++i) arr.push_back(Int(0, 2) ? Query(depth - 1) : Any(depth - 1));
        return arr;
      }
      default:
        return Query(depth - 1);
    }
  }

  // An instant anywhere in the four-digit years, often near their ends.
  Time Instant() {
    // One draw in five lands in the years 0 to 2 or 9997 to 9999, where stepping a period back or
    // forward can leave the four-digit range.
    const int year = Int(0, 4) == 0 ? (Int(0, 1) ? Int(0, 2) : Int(9997, 9999)) : Int(1, 9999);
    // The day goes up to 31 whatever the month, so Date is also asked for days such as 31
    // February.
    return Date(year, Int(1, 12), Int(1, 31), Int(0, 23), Int(0, 59), Int(0, 59));
  }

  // An instant the process clock can hold (its nanosecond count spans about 1678 to 2262).
  Time ClockInstant() {
    // One draw in five uses 1700 or 2260, near the ends of that span but still inside it.
    const int year = Int(0, 4) == 0 ? (Int(0, 1) ? 1700 : 2260) : Int(1900, 2100);
    return Date(year, Int(1, 12), Int(1, 31), Int(0, 23), Int(0, 59), Int(0, 59));
  }

 private:
  std::mt19937 rng_;
};

// Zones with different offsets and summer-time rules; Lord Howe, for one, shifts by half an hour.
// Both tests below step through them in turn.
const char* const kZones[] = {"Asia/Shanghai", "Europe/Berlin", "America/Sao_Paulo",
                              "Australia/Lord_Howe", "UTC"};

TEST(Fuzz, ConvertPeriodValue) {
  ZoneAndClock zone("Asia/Shanghai");
  velmora::testing::LogCapture capture;
  Generator gen(20210616);
  int windows = 0, empty_windows = 0, texts = 0, skips = 0;
  for (int i = 0; i < 20000; ++i) {
    if (i % 500 == 0) {
      // A new zone every 500 rounds makes 40 changes in 20000, so each of the five zones is used
      // eight times. Clearing the capture at the same point keeps the collected log lines from
      // piling up.
      zone.SetZone(kZones[(i / 500) % std::size(kZones)]);
      capture.Clear();
    }
    // The clock is stopped before Now() is read below, so that `now` can equal the instant the
    // clock shows.
    zone.StopAt(gen.ClockInstant());
    // The reference instant is independent of the clock and may lie anywhere.
    const Time now = gen.Int(0, 1) ? platform::timex::Now() : gen.Instant();
    const std::string text = gen.Text();
    try {
      auto r = ConvertPeriodValue(text, now, "p");
      if (!r) {
        ++skips;
      } else if (r->is_string()) {
        ++texts;
      } else if (r->value("$gte", "x").empty()) {
        // A window lacking "$gte" reads as "x" and is not counted here; ResultProblem then reports
        // it.
        ++empty_windows;
      } else {
        ++windows;
      }
      const std::string problem = ResultProblem(r);
      // PrintToString escapes unprintable bytes, which keeps a failing input legible.
      ASSERT_EQ(problem, "") << "input " << ::testing::PrintToString(text) << " at "
                             << now.String();
    } catch (const std::exception& e) {
      FAIL() << "exception for " << ::testing::PrintToString(text) << ": " << e.what();
    }
  }
  // The generator reaches every kind of outcome, so the checks above are not idle.
  EXPECT_GT(windows, 500);
  EXPECT_GT(empty_windows, 500);
  EXPECT_GT(texts, 100);
  EXPECT_GT(skips, 500);
  std::printf("windows %d, empty windows %d, texts %d, skips %d\n", windows, empty_windows, texts,
              skips);
}

// Walks input and output side by side: the shape is kept, and every changed value is a string
// that became a window or a date-time.
void CompareWalk(const json::Value& in, const json::Value& out, const std::string& path,
                 std::vector<std::string>& problems) {
  // Handled before the kinds are compared, because a text turning into a window object is an
  // allowed change of kind. An unchanged text falls through to the checks below.
  if (in.is_string() && in != out) {
    // Stricter than ResultProblem: a text replaced by an empty text is reported here, since
    // IsTimeText rejects it.
    std::string p = out.is_string() ? (IsTimeText(out.get<std::string>()) ? "" : "bad text")
                                    : WindowProblem(out);
    if (!p.empty()) problems.push_back(path + ": " + p + " from " + json::Dump(in));
    return;
  }
  // Numbers may differ in how they are stored, for example as integer or floating point; their
  // values are compared at the end.
  if (in.type() != out.type() && !(in.is_number() && out.is_number())) {
    problems.push_back(path + ": kind changed from " + json::Dump(in) + " to " + json::Dump(out));
    return;
  }
  if (in.is_object()) {
    // The walk goes on after a size mismatch so that the lost members are also named.
    if (in.size() != out.size()) problems.push_back(path + ": members changed");
    for (auto it = in.begin(); it != in.end(); ++it) {
      if (!out.contains(it.key())) {
        problems.push_back(path + ": lost " + it.key());
        continue;
      }
      CompareWalk(it.value(), out[it.key()], path + "/" + it.key(), problems);
    }
  } else if (in.is_array()) {
    if (in.size() != out.size()) {
      // Stops here because the loop below indexes `out` with the positions of `in`.
      problems.push_back(path + ": elements changed");
      return;
    }
    for (size_t i = 0; i < in.size(); ++i) {
      CompareWalk(in[i], out[i], path + "/" + std::to_string(i), problems);
    }
  } else if (in != out) {
    problems.push_back(path + ": changed " + json::Dump(in) + " to " + json::Dump(out));
  }
}

TEST(Fuzz, BuildSelectionFilter) {
  ZoneAndClock zone("Asia/Shanghai");
  velmora::testing::LogCapture capture;
  Generator gen(16062021);
  ExcelColNameTypeExtMap columns;
  // Only "C" has a format. Naming "D" in the next statement is enough to create it with default
  // settings, which gives a known column without one.
  columns["C"].Format = "datetime";
  columns["D"];
  // Three draws in five pick "范围定义", the kind whose filter is compared with its query below. For
  // the others it is enough that the call succeeds without throwing.
  const char* const kinds[] = {"范围定义", "范围定义", "范围定义", "记录选择", ""};
  int converted = 0;
  for (int i = 0; i < 3000; ++i) {
    if (i % 100 == 0) {
      zone.SetZone(kZones[(i / 100) % std::size(kZones)]);
      capture.Clear();
    }
    zone.StopAt(gen.ClockInstant());
    ExtFlowSettings settings;
    settings.SelectTyp = kinds[gen.Int(0, std::size(kinds) - 1)];
    if (gen.Int(0, 1)) settings.SelectRecord = {{gen.Text(), ""}};
    // The query as the template resolution hands it over: stored operators restored.
    auto text = json::Encode(gen.Int(0, 9) == 0 ? json::Value() : gen.Query(4));
    ASSERT_TRUE(text.ok());
    // Works on the whole encoded text, so "@#$or" becomes "$or" as a key, and a "@#$" inside a
    // value is changed as well. The comparison therefore starts from this decoded form and not
    // from the generated one.
    auto normalised = json::Decode(platform::ReplaceAll(*text, "@#$", "$"));
    ASSERT_TRUE(normalised.ok()) << *text;
    settings.Query = *normalised;
    const json::Value original = settings.Query;
    try {
      auto r = BuildSelectionFilter(settings, columns, platform::timex::Now(), "p");
      ASSERT_TRUE(r.ok()) << r.error().message() << " for " << json::Dump(original);
      if (settings.SelectTyp != "范围定义" || !r->filter || r->filter->is_null()) continue;
      json::Value in = *normalised;
      // An object under "filter" is itself the filter, so the result is compared with that inner
      // object instead of the whole query.
      if (in.contains("filter") && in["filter"].is_object()) in = in["filter"];
      std::vector<std::string> problems;
      CompareWalk(in, *r->filter, "", problems);
      // Counts a filter once, however many of its values were converted.
      if (in != *r->filter) ++converted;
      ASSERT_TRUE(problems.empty())
          << ::testing::PrintToString(problems) << " for " << json::Dump(original);
    } catch (const std::exception& e) {
      FAIL() << "exception for " << json::Dump(original) << ": " << e.what();
    }
  }
  // Guards against a run in which nothing is converted and the walk merely compares equal values.
  EXPECT_GT(converted, 300);
  std::printf("filters with converted values: %d\n", converted);
}

}  // namespace
}  // namespace velmora::bll
