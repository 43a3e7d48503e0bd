#pragma once
// Writing a time by a layout in the reference-moment notation that the platform stores in table
// schemas: a layout shows how Monday, 2 January 2006, 15:04:05.000000000 in a zone seven hours
// behind UTC named MST would be written, and each element of that moment in the layout stands for
// the same element of the value.
//
// Elements: 2006 06 (year); 01 1 Jan January (month); 02 2 _2 (day); Mon Monday (weekday); 15 03 3
// (hour) with PM pm (half-day mark); 04 4 (minute); 05 5 (second); "." followed by zeros (exactly
// that many fraction digits) or nines (at most that many, trailing zeros and a bare dot dropped);
// MST -0700 -07:00 -07 Z0700 Z07:00 Z07 (zone; the Z forms write Z for UTC). Every other character
// is copied.

#include <string>
#include <string_view>

#include "platform/timex/time.h"

namespace platform::timex {

std::string FormatLayout(const Time& t, std::string_view layout);

}  // namespace platform::timex
