#pragma once
// Parsing of user-written dates and date-times by a pattern derived from their shape.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/timex/time.h"

namespace platform::timex {

// The parse pattern for a date or date-time text, chosen by its length and by whether it holds
// "T" or "Z". Pattern elements: YYYY (four-digit year), MM (two-digit month), DD (two-digit day),
// hh (hour, one or two digits), mm and ss (two-digit minute and second), "." followed by k zeros
// (a dot and exactly k fraction digits); text between single quotes is literal ('' is a quote);
// every other character stands for itself. Characters copied from `data` (a zone suffix such as
// +08:00) are quoted, so they are always literal text.
std::string FormatTimeFormat(std::string_view data);

// Parses `value` with `layout` (the pattern above) into that civil time in `location`. Every field
// must be present and in range and nothing may be left over, except that "." and one or more
// digits directly after the seconds are read as a fraction when the pattern has neither a fraction
// nor matching literal text there. Clock fields the pattern lacks are zero (a date alone is
// midnight); a missing month or day is the first, a missing year is 0000. Literal zone text never
// moves the clock time. The error names the value and what did not match.
Result<Time> ConvertStringToTime(std::string_view layout, std::string_view value,
                                 const Location& location);

}  // namespace platform::timex
