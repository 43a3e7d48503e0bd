#include "platform/timex/layout.h"

#include <gtest/gtest.h>

namespace platform::timex {
namespace {

TEST(FormatLayout, EveryElement) {
  // Tuesday 2021-03-09 14:05:07.120450000 at +08:00 (CST), and a morning time in UTC.
  const Time afternoon = Date(2021, 3, 9, 14, 5, 7, 120450000, Location::Fixed("CST", 8 * 3600));
  const Time morning = Date(2009, 11, 10, 0, 0, 0, 0, Location::UTC());
  struct Case {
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

TEST(FormatLayout, NegativeOffsetAndNoAbbreviation) {
  const Time t = Date(2006, 1, 2, 15, 4, 5, 0, Location::Fixed("", -7 * 3600));
  EXPECT_EQ(FormatLayout(t, "Mon Jan _2 15:04:05 MST 2006"), "Mon Jan  2 15:04:05 -0700 2006");
  EXPECT_EQ(FormatLayout(t, "Z07:00"), "-07:00");
}

}  // namespace
}  // namespace platform::timex
