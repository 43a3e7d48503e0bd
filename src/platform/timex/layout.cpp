// The layout notation is the platform's own storage format for date patterns; no library here
// reads it, so it is written by hand.
#include "platform/timex/layout.h"

#include <fmt/format.h>

#include <cstdlib>

namespace platform::timex {
namespace {

// Indexed by month minus one; the short form is cut from the first three letters, so each name
// must keep its usual abbreviation in front.
const char* const kLongMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
const char* const kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                 "Friday", "Saturday", "Sunday"};

// Needs i <= s.size(), since substr throws beyond that. Callers pass at most i + 1 with i inside
// the layout, which meets it; a prefix longer than the rest simply compares unequal.
bool StartsWith(std::string_view s, size_t i, std::string_view prefix) {
  return s.substr(i, prefix.size()) == prefix;
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Zone offset forms. `iso` writes Z for UTC; `colon` separates the parts; `parts` is 1 (hours),
// 2 (hours and minutes) or 3 (with seconds).
void AppendOffset(std::string& out, int offset, bool iso, bool colon, int parts) {
  if (iso && offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // The sign is already written, so the parts are taken from the magnitude: -5400 gives "-", then
  // 5400 / 3600 = 01 and 5400 / 60 % 60 = 30, hence -01:30.
  const int abs = std::abs(offset);
  out += fmt::format("{:02}", abs / 3600);
  if (parts >= 2) {
    if (colon) out.push_back(':');
    out += fmt::format("{:02}", abs / 60 % 60);
  }
  if (parts >= 3) {
    if (colon) out.push_back(':');
    out += fmt::format("{:02}", abs % 60);
  }
}

// Digits of the nanoseconds: `n` of them, truncated; with `trim`, trailing zeros go and, when
// nothing is left, the dot goes too.
void AppendFraction(std::string& out, char dot, int nanosecond, size_t n, bool trim) {
  if (n > 9) n = 9;
  // Padding to nine digits first keeps leading zeros: 5000000 ns is "005000000", and n = 3 cuts it
  // to "005".
  std::string digits = fmt::format("{:09}", nanosecond).substr(0, n);
  if (trim) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) return;
  }
  out.push_back(dot);
  out += digits;
}

}  // namespace

std::string FormatLayout(const Time& t, std::string_view layout) {
  std::string out;
  if (layout.empty()) return out;
  const Civil c = t.Fields();
  // Hours 0 and 12 both read 12 on the half-day clock; 13 becomes 1.
  const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  size_t i = 0;
  while (i < layout.size()) {
    const char ch = layout[i];
    // Zone forms, longest first, with "-" or "Z" in front.
    if (ch == '-' || ch == 'Z') {
      const bool iso = ch == 'Z';
      // The order matters: "07" is a prefix of the other forms, and "0700" of "070000", so a
      // shorter form tried first would leave the remaining digits to be read as text or as other
      // elements.
      struct Form {
        std::string_view text;
        bool colon;
        int parts;
      } forms[] = {{"070000", false, 3},
                   {"07:00:00", true, 3},
                   {"0700", false, 2},
                   {"07:00", true, 2},
                   {"07", false, 1}};
      bool matched = false;
      for (const Form& f : forms) {
        if (StartsWith(layout, i + 1, f.text)) {
          AppendOffset(out, c.offset, iso, f.colon, f.parts);
          i += 1 + f.text.size();
          matched = true;
          break;
        }
      }
      // A "-" or "Z" with no offset form behind it matches none of the branches below and ends up
      // copied as text, as in "2006-01-02".
      if (matched) continue;
    }
    // Longer names come before the short ones they start with; otherwise "January" would be
    // written as "Jan" followed by the text "uary".
    if (StartsWith(layout, i, "January")) {
      out += kLongMonths[c.month - 1];
      i += 7;
    } else if (StartsWith(layout, i, "Jan")) {
      out += std::string_view(kLongMonths[c.month - 1]).substr(0, 3);
      i += 3;
    } else if (StartsWith(layout, i, "Monday")) {
      out += kLongDays[c.weekday - 1];
      i += 6;
    } else if (StartsWith(layout, i, "Mon")) {
      out += std::string_view(kLongDays[c.weekday - 1]).substr(0, 3);
      i += 3;
    } else if (StartsWith(layout, i, "MST")) {
      // The zone text is empty for a fixed zone without a name, or when the local zone could not
      // be read.
      if (!c.zone.empty()) {
        out += c.zone;
      } else {
        AppendOffset(out, c.offset, false, false, 2);
      }
      i += 3;
    } else if (StartsWith(layout, i, "2006")) {
      out += fmt::format("{:04}", c.year);
      i += 4;
    } else if (StartsWith(layout, i, "002")) {
      out += fmt::format("{:03}", c.year_day);
      // Two-digit elements are 01 to 06 only. In "00" or a lone "07" the zero is copied and the
      // next character is looked at afresh.
      i += 3;
    } else if (ch == '0' && i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
      int v = 0;
      switch (layout[i + 1]) {
        case '1':
          v = c.month;
          break;
        case '2':
          v = c.day;
          break;
        case '3':
          v = hour12;
          break;
        case '4':
          v = c.minute;
          break;
        case '5':
          v = c.second;
          break;
        case '6':
          // The last two digits of the year, so 2024 gives 24 and 2005 gives 05 after padding.
          v = static_cast<int>(c.year % 100);
          break;
      }
      out += fmt::format("{:02}", v);
      i += 2;
    } else if (StartsWith(layout, i, "15")) {
      out += fmt::format("{:02}", c.hour);
      // Reached only when "15" did not match, so the hour is not mistaken for month 1 followed by
      // second 5. The "2" branch depends on "2006" being tested earlier in the same way.
      i += 2;
    } else if (ch == '1') {
      out += std::to_string(c.month);
      ++i;
    } else if (ch == '2') {
      out += std::to_string(c.day);
      ++i;
    } else if (StartsWith(layout, i, "__2")) {
      out += fmt::format("{:>3}", c.year_day);
      // In "_2006" the underscore is plain text before a year, so it must not be taken as a
      // blank-padded day followed by "006".
      i += 3;
    } else if (StartsWith(layout, i, "_2") && !StartsWith(layout, i + 1, "2006")) {
      out += fmt::format("{:>2}", c.day);
      i += 2;
    } else if (ch == '3') {
      out += std::to_string(hour12);
      ++i;
    } else if (ch == '4') {
      out += std::to_string(c.minute);
      ++i;
    } else if (ch == '5') {
      out += std::to_string(c.second);
      ++i;
    } else if (StartsWith(layout, i, "PM")) {
      out += c.hour >= 12 ? "PM" : "AM";
      i += 2;
    } else if (StartsWith(layout, i, "pm")) {
      out += c.hour >= 12 ? "pm" : "am";
      i += 2;
    } else if ((ch == '.' || ch == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      const char fill = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == fill) ++j;
      // The run of equal digits must end the number: in ".001" the zeros are followed by 1, so
      // only the dot is copied here and the digits are read again as ordinary layout text.
      if (IsDigit(layout, j)) {
        // Followed by another digit: not a fraction; the dot is text.
        out.push_back(ch);
        ++i;
        continue;
      }
      // The run length without the dot is the digit count: for ".000" j - i - 1 is 3. The
      // separator is written back as it stood, dot or comma.
      AppendFraction(out, ch, c.nanosecond, j - i - 1, fill == '9');
      i = j;
    } else {
      out.push_back(ch);
      ++i;
    }
  }
  return out;
}

}  // namespace platform::timex
