/*
 * Derives a layout from a time string and then parses that same string with it, so that a wrong
 * layout shows up as a failed or altered parse. FormatTimeFormat makes the layout and
 * ConvertStringToTime reads the value against it in a given Location. Further checks pass a layout
 * written by hand or taken from another value, to pin down the matching rules alone. The parsing
 * tests set a named zone first, because Location::Local() depends on it.
 */
#include "platform/timex/parse.h"

#include <gtest/gtest.h>

#include "support/zone_clock.h"

namespace platform::timex {
namespace {

using ::velmora::testing::ZoneAndClock;

// The layout follows the shape of the value, not its validity or separators: the slashes of
// 2021/05/01 still give dashes, so that value fails later in parsing. The 19-byte
// 2021-05-01T8:00:00Z gets the plain date-time layout, without its Z. Text taken as a zone is
// quoted, with each quote inside it doubled.
TEST(FormatTimeFormat, PatternByShape) {
  struct Case {
    const char* data;
    const char* want;
  } cases[] = {
      {"2021-05-01", "YYYY-MM-DD"},
      {"2021/05/01", "YYYY-MM-DD"},
      {"2021-05-01 08:00:00", "YYYY-MM-DD hh:mm:ss"},
      {"2021-05-01T08:00:00", "YYYY-MM-DDThh:mm:ss"},
      {"2021-05-01T08:00:00Z", "YYYY-MM-DDThh:mm:ssZ"},
      {"2021-05-01T8:00:00Z", "YYYY-MM-DDThh:mm:ss"},
      {"2021-05-01T08:00:00.1Z", "YYYY-MM-DDThh:mm:ss.0Z"},
      {"2021-05-01T08:00:00.123Z", "YYYY-MM-DDThh:mm:ss.000Z"},
      {"2021-05-01T08:00:00+08:00", "YYYY-MM-DDThh:mm:ss'+08:00'"},
      {"2021-05-01 08:00:00 +0800", "YYYY-MM-DD hh:mm:ss' +0800'"},
      {"2021-05-01T08:00:00.1+08:00", "YYYY-MM-DDThh:mm:ss.0'+08:00'"},
      {"2021-05-01T08:00:00.123456+08:00", "YYYY-MM-DDThh:mm:ss.000000'+08:00'"},
      {"2021-05-01 08:00:00.250", "YYYY-MM-DD hh:mm:ss"},
      {"2021-05-01 08:00:00.2500", "YYYY-MM-DD hh:mm:ss"},
      // 25 bytes: the last six are taken as zone text.
      {"2021-05-01 08:00:00.25000", "YYYY-MM-DD hh:mm:ss'.25000'"},
      {"", "YYYY-MM-DD hh:mm:ss"},
      {"2021-05-01 08:00:00 'it's", "YYYY-MM-DD hh:mm:ss' ''it''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeFormat(c.data), c.want) << c.data;
}

// Zone text is matched but not applied: Z, +08:00 and -05:00 all leave the wall time at 08:00:00
// in the local zone. A fraction is read even where the layout has none, so .250 gives 250000000
// ns, while .25000 became literal text in the layout and gives 0.
TEST(ConvertStringToTime, AcceptsByItsOwnPattern) {
  ZoneAndClock zone("Asia/Shanghai");
  struct Case {
    const char* value;
    const char* want;
    int nanos;
  } cases[] = {
      {"2021-05-01", "2021-05-01 00:00:00", 0},
      {"2021-05-01 08:00:00", "2021-05-01 08:00:00", 0},
      {"2021-05-01T08:00:00Z", "2021-05-01 08:00:00", 0},
      {"2021-05-01T08:00:00+08:00", "2021-05-01 08:00:00", 0},
      {"2021-05-01T08:00:00-05:00", "2021-05-01 08:00:00", 0},
      {"2021-05-01T08:00:00.123Z", "2021-05-01 08:00:00", 123000000},
      {"2021-05-01T08:00:00.123456+08:00", "2021-05-01 08:00:00", 123456000},
      {"2021-05-01 8:00:00", "2021-05-01 08:00:00", 0},
      {"2021-05-01 08:00:00.250", "2021-05-01 08:00:00", 250000000},
      {"2021-05-01 8:00:00.1234567", "2021-05-01 08:00:00", 123456700},
      // 30 bytes: four fraction digits, then six bytes of literal text.
      {"2021-05-01 08:00:00.1234567891", "2021-05-01 08:00:00", 123400000},
      {"2021-05-01 08:00:00.25000", "2021-05-01 08:00:00", 0},
      {"2021-05-01 08:00:00 'it's", "2021-05-01 08:00:00", 0},
      {"2020-02-29 23:59:59", "2020-02-29 23:59:59", 0},
      {"0000-01-01", "0000-01-01 00:00:00", 0},
      {"9999-12-31 23:59:59", "9999-12-31 23:59:59", 0},
      // A zone suffix whose digits look like pattern fields is still literal text.
      {"2021-05-01T08:00:00+05:00", "2021-05-01 08:00:00", 0},
      {"2021-05-01 08:00:00 mm:ss", "2021-05-01 08:00:00", 0},
  };
  for (const auto& c : cases) {
    auto r = ConvertStringToTime(FormatTimeFormat(c.value), c.value, Location::Local());
    // Ends the test before r is dereferenced below. The text after << is built only on failure, so
    // error() is not called on a good result.
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
    EXPECT_EQ(r->String(), c.want) << c.value;
    // String() shows whole seconds, so the fraction needs its own check.
    EXPECT_EQ(r->Nanosecond(), c.nanos) << c.value;
    EXPECT_TRUE(r->location().is_local());
  }
}

// A field out of range is reported with the value alone. A mismatch also names the layout, the
// rest of the value from where reading stopped, and the element wanted there: 2021-5-01 stops at
// 5-01 because MM needs two digits, though the hour may have one. Nothing carries over: hour 24
// and second 60 are errors here, while Date() rolls them forward.
TEST(ConvertStringToTime, RejectsWithTheValueAndTheMismatch) {
  ZoneAndClock zone("Asia/Shanghai");
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"2021-02-30", R"(parsing time "2021-02-30": day out of range)"},
      {"2021-02-00", R"(parsing time "2021-02-00": day out of range)"},
      {"2021-04-31", R"(parsing time "2021-04-31": day out of range)"},
      {"2021-13-01", R"(parsing time "2021-13-01": month out of range)"},
      {"2021-00-01", R"(parsing time "2021-00-01": month out of range)"},
      {"2021-5-01 08:00:00",
       R"(parsing time "2021-5-01 08:00:00" as "YYYY-MM-DD hh:mm:ss": cannot parse "5-01 08:00:00" as "MM")"},
      {"2021/05/01", R"(parsing time "2021/05/01" as "YYYY-MM-DD": cannot parse "/05/01" as "-")"},
      {"2021-05-01 24:00:00", R"(parsing time "2021-05-01 24:00:00": hour out of range)"},
      {"2021-05-01 08:60:00", R"(parsing time "2021-05-01 08:60:00": minute out of range)"},
      {"2021-05-01 08:00:60", R"(parsing time "2021-05-01 08:00:60": second out of range)"},
      {"2021-05-01 08:00",
       R"(parsing time "2021-05-01 08:00" as "YYYY-MM-DD hh:mm:ss": cannot parse "" as ":")"},
      {"2021-05-01 08:00:00.", R"(parsing time "2021-05-01 08:00:00.": extra text: ".")"},
      {"2021-05-01 08:00:00xx", R"(parsing time "2021-05-01 08:00:00xx": extra text: "xx")"},
      {"abcdefghij",
       R"(parsing time "abcdefghij" as "YYYY-MM-DD": cannot parse "abcdefghij" as "YYYY")"},
      {"", R"(parsing time "" as "YYYY-MM-DD hh:mm:ss": cannot parse "" as "YYYY")"},
  };
  for (const auto& c : cases) {
    auto r = ConvertStringToTime(FormatTimeFormat(c.value), c.value, Location::Local());
    // r->String() runs only if the parse wrongly succeeded, when there is a time to print.
    ASSERT_FALSE(r.ok()) << c.value << " gave " << r->String();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Layout and value come from different strings here. The quoted '+08:00' is literal text, so
// +09:00 fails as a text mismatch instead of being read as another offset.
TEST(ConvertStringToTime, ZoneTextMustMatch) {
  ZoneAndClock zone("Asia/Shanghai");
  auto r = ConvertStringToTime(FormatTimeFormat("2021-05-01T08:00:00+08:00"),
                               "2021-05-01T08:00:00+09:00", Location::Local());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            R"(parsing time "2021-05-01T08:00:00+09:00" as "YYYY-MM-DDThh:mm:ss'+08:00'": )"
            R"(cannot parse "+09:00" as "+08:00")");
}

TEST(ConvertStringToTime, FractionElementWantsExactDigits) {
  ZoneAndClock zone("Asia/Shanghai");
  EXPECT_TRUE(
      ConvertStringToTime("YYYY-MM-DD hh:mm:ss.000", "2021-05-01 08:00:00.123", Location::Local())
          .ok());
  // Three zeros ask for exactly three digits: .12 is one short, and .1234 below has one left over.
  EXPECT_FALSE(
      ConvertStringToTime("YYYY-MM-DD hh:mm:ss.000", "2021-05-01 08:00:00.12", Location::Local())
          .ok());
  EXPECT_FALSE(
      ConvertStringToTime("YYYY-MM-DD hh:mm:ss.000", "2021-05-01 08:00:00.1234", Location::Local())
          .ok());
  // A value with one-digit hour and zone text is a byte shorter than its layout expects.
  EXPECT_FALSE(ConvertStringToTime(FormatTimeFormat("2021-05-01T8:00:00.12Z"),
                                   "2021-05-01T8:00:00.12Z", Location::Local())
                   .ok());
}

TEST(ConvertStringToTime, CivilTimeInTheGivenZone) {
  ZoneAndClock zone("Asia/Shanghai");
  auto utc = ConvertStringToTime("YYYY-MM-DD hh:mm:ss", "2021-05-01 08:00:00", Location::UTC());
  ASSERT_TRUE(utc.ok());
  EXPECT_EQ(utc->Unix(), 1619856000);
  auto local = ConvertStringToTime("YYYY-MM-DD hh:mm:ss", "2021-05-01 08:00:00", Location::Local());
  ASSERT_TRUE(local.ok());
  // Shanghai is eight hours ahead of UTC, so the same wall time there is an instant eight hours
  // earlier.
  EXPECT_EQ(local->Unix(), 1619856000 - 8 * 3600);
  // Fields the pattern lacks: midnight on the first.
  auto partial = ConvertStringToTime("YYYY", "2021", Location::Local());
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->String(), "2021-01-01 00:00:00");
  // Quoted literals, with '' for a quote.
  auto quoted = ConvertStringToTime("'YYYY'YYYY''MM", "YYYY2021'07", Location::Local());
  ASSERT_TRUE(quoted.ok()) << quoted.error().message();
  // The layout reads as the literal YYYY, the year field, one quote and the month field, which
  // meet YYYY, 2021, ' and 07 in the value.
  EXPECT_EQ(quoted->String(), "2021-07-01 00:00:00");
  // A gap time on the local clock follows the documented choice.
  zone.SetZone("Europe/Berlin");
  // Berlin clocks skip from 02:00 to 03:00 on this date, so 02:30, half an hour into the gap,
  // comes out as 03:30.
  auto gap = ConvertStringToTime("YYYY-MM-DD hh:mm:ss", "2021-03-28 02:30:00", Location::Local());
  ASSERT_TRUE(gap.ok());
  EXPECT_EQ(gap->String(), "2021-03-28 03:30:00");
}

}  // namespace
}  // namespace platform::timex
