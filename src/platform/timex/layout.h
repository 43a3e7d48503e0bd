#pragma once
// Writing a time by a layout in the reference-moment notation: a layout shows how the moment
// Monday, 2 January 2006, 15:04:05.000000000, in a zone seven hours behind UTC named MST, would be
// written, and each element of that moment found in it stands for the same element of the time.
//
// Elements: year 2006, 06; month 01, 1, Jan, January; day 02, 2, _2 (blank-padded); day of year
// 002, __2; weekday Mon, Monday; hour 15 (00-23), 03 and 3 (01-12) with PM/pm for the half-day
// (AM/PM, am/pm); minute 04, 4; second 05, 5; fraction "." followed by 0s (that many digits) or 9s
// (at most that many, trailing zeros and a bare dot dropped), up to nine digits, when no other
// digit follows; zone MST (abbreviation, or -0700 when the zone has none), -0700, -07:00, -07,
// -070000, -07:00:00 (offset with sign), and the same with Z in place of the minus sign, written
// as Z for UTC and as the offset otherwise. Every other character is copied.

#include <string>
#include <string_view>

#include "platform/timex/time.h"

namespace platform::timex {

// `t` on the wall clock of its zone, written by `layout`. An empty layout gives empty text.
std::string FormatLayout(const Time& t, std::string_view layout);

}  // namespace platform::timex
