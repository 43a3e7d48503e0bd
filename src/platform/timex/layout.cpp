// The layout notation is the platform's own storage format for date patterns; no library here
// reads it, so it is written by hand.
#include "platform/timex/layout.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace platform::timex {
namespace {

constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
constexpr std::array<const char*, 7> kWeekdays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};

bool StartsWith(std::string_view s, std::size_t i, std::string_view prefix) {
  return s.substr(i, prefix.size()) == prefix;
}

bool IsDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

void Zone(std::string& out, int offset, bool z_for_utc, bool colon, bool minutes) {
  if (z_for_utc && offset == 0) {
    out.push_back('Z');
    return;
  }
  int zone = offset / 60;  // minutes
  out.push_back(zone < 0 ? '-' : '+');
  zone = std::abs(zone);
  out += fmt::format("{:02}", zone / 60);
  if (!minutes) return;
  if (colon) out.push_back(':');
  out += fmt::format("{:02}", zone % 60);
}

}  // namespace

std::string FormatLayout(const Time& t, std::string_view layout) {
  const Civil c = t.Fields();
  const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  std::string out;
  std::size_t i = 0;
  while (i < layout.size()) {
    auto take = [&](std::string_view element) {
      if (!StartsWith(layout, i, element)) return false;
      i += element.size();
      return true;
    };
    const char ch = layout[i];
    switch (ch) {
      case 'J':
        if (take("January")) {
          out += kMonths[c.month - 1];
          continue;
        }
        if (take("Jan")) {
          out += std::string_view(kMonths[c.month - 1]).substr(0, 3);
          continue;
        }
        break;
      case 'M':
        if (take("Monday")) {
          out += kWeekdays[c.weekday - 1];
          continue;
        }
        if (take("Mon")) {
          out += std::string_view(kWeekdays[c.weekday - 1]).substr(0, 3);
          continue;
        }
        if (take("MST")) {
          if (!c.zone.empty()) {
            out += c.zone;
          } else {
            Zone(out, c.offset, false, false, true);
          }
          continue;
        }
        break;
      case '0':
        if (take("01")) {
          out += fmt::format("{:02}", c.month);
          continue;
        }
        if (take("02")) {
          out += fmt::format("{:02}", c.day);
          continue;
        }
        if (take("03")) {
          out += fmt::format("{:02}", hour12);
          continue;
        }
        if (take("04")) {
          out += fmt::format("{:02}", c.minute);
          continue;
        }
        if (take("05")) {
          out += fmt::format("{:02}", c.second);
          continue;
        }
        if (take("06")) {
          out += fmt::format("{:02}", ((c.year % 100) + 100) % 100);
          continue;
        }
        break;
      case '1':
        if (take("15")) {
          out += fmt::format("{:02}", c.hour);
          continue;
        }
        if (take("1")) {
          out += fmt::format("{}", c.month);
          continue;
        }
        break;
      case '2':
        if (take("2006")) {
          out += fmt::format("{:04}", c.year);
          continue;
        }
        if (take("2")) {
          out += fmt::format("{}", c.day);
          continue;
        }
        break;
      case '_':
        // "_2006" is a literal "_" before the year.
        if (StartsWith(layout, i, "_2") && !StartsWith(layout, i, "_2006")) {
          i += 2;
          out += fmt::format("{:>2}", c.day);
          continue;
        }
        break;
      case '3':
        ++i;
        out += fmt::format("{}", hour12);
        continue;
      case '4':
        ++i;
        out += fmt::format("{}", c.minute);
        continue;
      case '5':
        ++i;
        out += fmt::format("{}", c.second);
        continue;
      case 'P':
        if (take("PM")) {
          out += c.hour >= 12 ? "PM" : "AM";
          continue;
        }
        break;
      case 'p':
        if (take("pm")) {
          out += c.hour >= 12 ? "pm" : "am";
          continue;
        }
        break;
      case '-':
      case 'Z': {
        const bool z = ch == 'Z';
        const std::string_view rest = layout.substr(i + 1);
        if (rest.substr(0, 5) == "07:00") {
          i += 6;
          Zone(out, c.offset, z, true, true);
          continue;
        }
        if (rest.substr(0, 4) == "0700") {
          i += 5;
          Zone(out, c.offset, z, false, true);
          continue;
        }
        if (rest.substr(0, 2) == "07") {
          i += 3;
          Zone(out, c.offset, z, false, false);
          continue;
        }
        break;
      }
      case '.': {
        // A dot and a run of zeros or nines not followed by a further digit.
        std::size_t j = i + 1;
        const char digit = j < layout.size() ? layout[j] : '\0';
        if (digit == '0' || digit == '9') {
          while (j < layout.size() && layout[j] == digit) ++j;
          if (!IsDigit(layout, j)) {
            const std::size_t n = j - i - 1;
            std::string frac =
                fmt::format("{:09}", c.nanosecond).substr(0, std::min<std::size_t>(n, 9));
            if (digit == '9') {
              while (!frac.empty() && frac.back() == '0') frac.pop_back();
              if (!frac.empty()) out += "." + frac;
            } else {
              out += "." + frac;
            }
            i = j;
            continue;
          }
        }
        break;
      }
      default:
        break;
    }
    out.push_back(ch);
    ++i;
  }
  return out;
}

}  // namespace platform::timex
