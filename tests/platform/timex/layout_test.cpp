/*
 * Checks FormatLayout, which writes a time by replacing the elements of a layout, each spelled as
 * it would appear for the reference moment 2006-01-02 15:04:05 at MST, and copying the rest.
 * CheckAll runs pairs of layout and expected text against one Time. Times made by Date without a
 * Location are in the local zone, so ZoneAndClock has to set the zone before they are built.
 */
#include "platform/timex/layout.h"

#include <gtest/gtest.h>

#include "support/zone_clock.h"

namespace platform::timex {
namespace {

using ::velmora::testing::ZoneAndClock;

struct Case {
  const char* layout;
  const char* want;
};

// Uses EXPECT, so a mismatch is reported with its layout and the remaining pairs are still
// checked.
void CheckAll(const Time& t, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(FormatLayout(t, c.layout), c.want) << c.layout;
}

// The reference moment itself, in a zone that is MST, seven hours behind UTC: every element
// writes itself back.
TEST(FormatLayout, ReferenceMomentWritesItself) {
  // In this POSIX form the number counts hours west of UTC, so MST7 means an offset of -07:00.
  ZoneAndClock zone("MST7");
  const Time ref = Date(2006, 1, 2, 15, 4, 5, 0);
  CheckAll(ref, {
                    {"2006-01-02 15:04:05", "2006-01-02 15:04:05"},
                    {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 MST 2006"},
                    {"Monday, January 2, 2006 3:4:5 PM", "Monday, January 2, 2006 3:4:5 PM"},
                    {"06/1/2 03:04:05 pm", "06/1/2 03:04:05 pm"},
                    {"2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05-07:00"},
                    {"-0700 -07:00 -07 -070000 -07:00:00", "-0700 -07:00 -07 -070000 -07:00:00"},
                    {"Z0700 Z07:00 Z07", "-0700 -07:00 -07"},
                    {"002 __2", "002   2"},
                    {"", ""},
                    {"xyz 789", "xyz 789"},
                });
}

TEST(FormatLayout, Elements) {
  // The zone must be in place before Date below, which is called without a Location.
  ZoneAndClock zone("Asia/Shanghai");
  // Saturday 9 March 2024, 00:07:08.120, day 69 of a leap year.
  const Time t = Date(2024, 3, 9, 0, 7, 8, 120000000);
  // Longer elements win over shorter ones, and letters left over are copied: "Janu" is Jan plus
  // "u". "_2006" is an underscore and the year, not a padded day. Fractions of zeros keep their
  // width, up to nine digits; fractions of nines drop trailing zeros, so .120 gives ".12" for
  // ".999". Hour 0 is 12 on the twelve-hour clock.
  CheckAll(t, {
                  {"2006", "2024"},
                  {"06", "24"},
                  {"01", "03"},
                  {"1", "3"},
                  {"Jan", "Mar"},
                  {"January", "March"},
                  {"Janu", "Maru"},
                  {"02", "09"},
                  {"2", "9"},
                  {"_2", " 9"},
                  {"_2006", "_2024"},
                  {"002", "069"},
                  {"__2", " 69"},
                  {"Mon", "Sat"},
                  {"Monday", "Saturday"},
                  {"15", "00"},
                  {"03", "12"},
                  {"3", "12"},
                  {"PM", "AM"},
                  {"pm", "am"},
                  {"04", "07"},
                  {"4", "7"},
                  {"05", "08"},
                  {"5", "8"},
                  {".0", ".1"},
                  {".000", ".120"},
                  {".000000000", ".120000000"},
                  {".0000000000", ".120000000"},
                  {".9", ".1"},
                  {".999", ".12"},
                  {",999", ",12"},
                  {"05.999999", "08.12"},
                  // A run of zeros followed by another digit is no fraction.
                  {".0001", ".0003"},
                  {"MST", "CST"},
                  {"-07:00", "+08:00"},
                  {"-0700", "+0800"},
                  {"-07", "+08"},
                  {"Z07:00", "+08:00"},
                  {"Z0700", "+0800"},
                  {"Z07", "+08"},
                  {"-07:00:00", "+08:00:00"},
                  {"Z070000", "+080000"},
              });
  // Noon is 12 PM. A zero fraction vanishes with its point under ".999" but is kept as ".000"
  // under zeros.
  const Time noon = Date(2024, 3, 9, 12, 0, 0, 0);
  CheckAll(noon,
           {{"3 PM", "12 PM"}, {"03pm", "12pm"}, {".999", ""}, {"05.999", "00"}, {".000", ".000"}});
  // Fractions are cut off and not rounded: 999999999 ns gives ".99" for two digits, so no carry
  // reaches the seconds. Day 366 is the last of a leap year.
  const Time evening = Date(2024, 12, 31, 23, 59, 59, 999999999);
  CheckAll(evening, {{"3:04 PM", "11:59 PM"}, {".00", ".99"}, {"_2 002 __2", "31 366 366"}});
}

TEST(FormatLayout, ZoneForms) {
  ZoneAndClock zone("UTC0");
  const Time t = Date(2021, 6, 16, 10, 20, 30, 0, Location::UTC());
  // The Z forms write "Z" at offset zero, while the plain forms write +00:00 there.
  CheckAll(t, {{"Z07:00", "Z"},
               {"Z0700", "Z"},
               {"Z07", "Z"},
               {"Z070000", "Z"},
               {"-07:00", "+00:00"},
               {"-0700", "+0000"},
               {"MST", "UTC"}});
  const Time india = Date(2021, 6, 16, 10, 20, 30, 0, Location::Fixed("IST", 5 * 3600 + 1800));
  CheckAll(india, {{"-07:00", "+05:30"}, {"Z0700", "+0530"}, {"-07", "+05"}, {"MST", "IST"}});
  // The offset is -3725 seconds, or 1 h 2 min 5 s west. With an empty zone name MST falls back to
  // the numeric offset without seconds, "-0102".
  const Time odd = Date(2021, 6, 16, 10, 20, 30, 0, Location::Fixed("", -(3600 + 120 + 5)));
  CheckAll(odd, {{"-07:00:00", "-01:02:05"}, {"Z070000", "-010205"}, {"MST", "-0102"}});
  // Local zone: abbreviation and offset follow daylight saving.
  zone.SetZone("Europe/Berlin");
  CheckAll(Date(2021, 7, 1, 12, 0, 0), {{"MST -07:00", "CEST +02:00"}});
  CheckAll(Date(2021, 1, 1, 12, 0, 0), {{"MST -07:00", "CET +01:00"}});
}

TEST(FormatLayout, EveryElement) {
  // Tuesday 2021-03-09 14:05:07.120450000 at +08:00 (CST), and a morning time in UTC.
  const Time afternoon = Date(2021, 3, 9, 14, 5, 7, 120450000, Location::Fixed("CST", 8 * 3600));
  const Time morning = Date(2009, 11, 10, 0, 0, 0, 0, Location::UTC());
  struct Case {
    // A reference, so afternoon and morning have to outlive the table; both are locals declared
    // before it.
    const Time& t;
    const char* layout;
    const char* want;
  } cases[] = {
      {afternoon, "2006-01-02 15:04:05", "2021-03-09 14:05:07"},
      {afternoon, "06/1/2 3:4:5 PM", "21/3/9 2:5:7 PM"},
      {morning, "03:04 pm", "12:00 am"},
      {afternoon, "Jan January Mon Monday", "Mar March Tue Tuesday"},
      {afternoon, "[_2] [02] [2]", "[ 9] [09] [9]"},
      {afternoon, "_2006", "_2021"},
      {afternoon, "05.000 05.000000 05.999 05.999999999", "07.120 07.120450 07.12 07.12045"},
      {morning, "05.999|05.000", "00|00.000"},
      {afternoon, "MST -0700 -07:00 -07 Z0700 Z07:00 Z07", "CST +0800 +08:00 +08 +0800 +08:00 +08"},
      {morning, "Z0700 Z07:00 Z07 -07:00", "Z Z Z +00:00"},
      {afternoon, "literal text: hello, 7", "literal text: hello, 7"},
      // A run of zeros followed by a digit is no fraction: the "01" in it is the month.
      {afternoon, ".0001", ".0003"},
      {afternoon, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLayout(c.t, c.layout), c.want) << c.layout;
  }
}

// With no name to write, MST in the middle of a longer layout gives "-0700" and the text around it
// is unaffected.
TEST(FormatLayout, NegativeOffsetAndNoAbbreviation) {
  const Time t = Date(2006, 1, 2, 15, 4, 5, 0, Location::Fixed("", -7 * 3600));
  EXPECT_EQ(FormatLayout(t, "Mon Jan _2 15:04:05 MST 2006"), "Mon Jan  2 15:04:05 -0700 2006");
  EXPECT_EQ(FormatLayout(t, "Z07:00"), "-07:00");
}

}  // namespace
}  // namespace platform::timex
