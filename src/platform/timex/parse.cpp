/*
 * Reads dates in two steps: one function derives a pattern from the shape of a text, the other
 * reads a text by such a pattern. The pattern is first split into elements, which then consume the
 * value from left to right through one shared position. A mismatch stops at once with an error,
 * and leftover text is refused after the last element. Only then is the day checked and the
 * instant built by Date, which would otherwise carry an excess day into the next month.
 */
#include "platform/timex/parse.h"

#include <fmt/format.h>

#include <vector>

#include "platform/log/log.h"

namespace platform::timex {
namespace {

using log::Quote;

// The first six kinds must stay in the order of kNames, because Tokenize casts the index of a name
// to its kind.
enum class Kind { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral };

struct Element {
  Kind kind;
  std::string text;  // the pattern text of the element; for literals the text to match
  int digits = 0;    // fraction digits
};

const char* const kNames[] = {"YYYY", "MM", "DD", "hh", "mm", "ss"};

// Splits a pattern into elements. Neighbouring literal pieces are merged, so the seconds step of
// ConvertStringToTime can compare the whole literal that follows instead of its first character.
std::vector<Element> Tokenize(std::string_view layout) {
  std::vector<Element> out;
  auto literal = [&out](std::string_view text) {
    if (!out.empty() && out.back().kind == Kind::kLiteral) {
      out.back().text.append(text);
    } else {
      out.push_back({Kind::kLiteral, std::string(text)});
    }
  };
  size_t i = 0;
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    bool matched = false;
    for (int k = 0; k < 6 && !matched; ++k) {
      std::string_view name = kNames[k];
      if (rest.substr(0, name.size()) == name) {
        out.push_back({static_cast<Kind>(k), std::string(name)});
        i += name.size();
        matched = true;
      }
    }
    if (matched) continue;
    // A dot counts as a fraction only with a zero behind it; ".000" becomes one element with
    // digits = 3. Any other dot is literal.
    if (rest[0] == '.' && rest.size() > 1 && rest[1] == '0') {
      size_t n = 1;
      while (n < rest.size() && rest[n] == '0') ++n;
      out.push_back({Kind::kFraction, std::string(rest.substr(0, n)), static_cast<int>(n - 1)});
      i += n;
      continue;
    }
    // Must come before the quoted branch, which would take the pair as an opening and a closing
    // quote around nothing.
    if (rest.substr(0, 2) == "''") {
      literal("'");
      i += 2;
      continue;
    }
    if (rest[0] == '\'') {
      // Quoted literal; '' inside stands for one quote. An unclosed quote runs to the end.
      std::string text;
      size_t j = 1;
      while (j < rest.size()) {
        if (rest[j] == '\'') {
          if (j + 1 < rest.size() && rest[j + 1] == '\'') {
            text.push_back('\'');
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        text.push_back(rest[j++]);
      }
      literal(text);
      i += j;
      continue;
    }
    literal(rest.substr(0, 1));
    ++i;
  }
  return out;
}

// An index past the end is simply not a digit, so callers can look ahead without checking the
// length.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Needs month in 1..12, as it indexes the table. Century years are leap only when divisible by
// 400: 1900 has 28 days in February, 2000 has 29.
int DaysIn(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

}  // namespace

std::string FormatTimeFormat(std::string_view data) {
  const size_t len = data.size();
  if (len == 10) return "YYYY-MM-DD";
  std::string base =
      data.find('T') != std::string_view::npos ? "YYYY-MM-DDThh:mm:ss" : "YYYY-MM-DD hh:mm:ss";
  if (data.find('Z') != std::string_view::npos) {
    // Date, separator and clock take 19 characters and the Z one more. A longer text also has a
    // dot, so the fraction is len - 21 digits: 2024-01-02T03:04:05.123Z has 24 characters and
    // gives ".000".
    if (len == 20) return base + "Z";
    if (len <= 21) return base;
    return base + "." + std::string(len - 21, '0') + "Z";
  }
  // No zone suffix is assumed here. A fraction, as in a text of 23 characters, is not put in the
  // pattern; ConvertStringToTime picks it up after the seconds.
  if (len <= 26 && len != 25) return base;
  std::string zone = "'";
  // The last six characters are taken as the zone. Quotes in them are doubled so they do not end
  // the literal early.
  for (char c : data.substr(len - 6)) {
    if (c == '\'') zone.push_back('\'');
    zone.push_back(c);
  }
  zone.push_back('\'');
  if (len == 25) return base + zone;
  // 19 characters of date and clock, a dot and six of zone make 26: 2024-01-02T03:04:05.123+08:00
  // has 29, so three zeros.
  return base + "." + std::string(len - 26, '0') + zone;
}

Result<Time> ConvertStringToTime(std::string_view layout, std::string_view value,
                                 const Location& location) {
  const std::vector<Element> elements = Tokenize(layout);
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0;
  size_t pos = 0;

  // Quotes the value from pos on. A failed number() leaves pos alone, so the message shows the
  // start of the field that did not fit.
  auto cannot = [&](const Element& e) {
    return Errorf("parsing time {} as {}: cannot parse {} as {}", Quote(value), Quote(layout),
                  Quote(value.substr(pos)), Quote(e.text));
  };
  auto out_of_range = [&](std::string_view what) {
    return Errorf("parsing time {}: {} out of range", Quote(value), what);
  };
  // Reads exactly `n` digits, or (when `n` is 0) one or two.
  auto number = [&](size_t n, int& out) {
    size_t want = n;
    // One digit is taken unless a second follows: "7:05" yields hour 7, "17:05" yields 17.
    if (n == 0) want = IsDigit(value, pos + 1) ? 2 : 1;
    for (size_t k = 0; k < want; ++k) {
      if (!IsDigit(value, pos + k)) return false;
    }
    int v = 0;
    for (size_t k = 0; k < want; ++k) v = v * 10 + (value[pos + k] - '0');
    out = v;
    pos += want;
    return true;
  };
  // Fraction digits from value[from] on, `count` of them, as nanoseconds.
  auto nanos = [&](size_t from, size_t count) {
    // Missing places are filled with zeros up to nine: "123" becomes 123000000. The count must not
    // exceed nine, as further digits would be dropped here.
    int v = 0;
    for (size_t k = 0; k < 9; ++k) v = v * 10 + (k < count ? value[from + k] - '0' : 0);
    return v;
  };

  for (size_t idx = 0; idx < elements.size(); ++idx) {
    const Element& e = elements[idx];
    switch (e.kind) {
      case Kind::kYear: {
        int y = 0;
        if (!number(4, y)) return cannot(e);
        year = y;
        break;
      }
      case Kind::kMonth:
        if (!number(2, month)) return cannot(e);
        // Checked at once because DaysIn later uses the month as a table index.
        if (month < 1 || month > 12) return out_of_range("month");
        break;
      case Kind::kDay:
        // Checked against its month once the whole value is read.
        if (!number(2, day)) return cannot(e);
        break;
      case Kind::kHour:
        if (!number(0, hour)) return cannot(e);
        if (hour > 23) return out_of_range("hour");
        break;
      case Kind::kMinute:
        if (!number(2, minute)) return cannot(e);
        if (minute > 59) return out_of_range("minute");
        break;
      case Kind::kSecond: {
        if (!number(2, second)) return cannot(e);
        if (second > 59) return out_of_range("second");
        // A fraction or a matching literal written in the pattern takes precedence.
        const Element* next = idx + 1 < elements.size() ? &elements[idx + 1] : nullptr;
        const bool pattern_next =
            next != nullptr &&
            (next->kind == Kind::kFraction ||
             (next->kind == Kind::kLiteral && value.substr(pos, next->text.size()) == next->text));
        if (!pattern_next && pos < value.size() && value[pos] == '.' && IsDigit(value, pos + 1)) {
          size_t n = 1;
          while (IsDigit(value, pos + n)) ++n;
          // Digits after the ninth are below a nanosecond: they are skipped with the rest of the
          // fraction but do not count.
          nsec = nanos(pos + 1, std::min<size_t>(n - 1, 9));
          pos += n;
        }
        break;
      }
      case Kind::kFraction: {
        const size_t n = static_cast<size_t>(e.digits);
        if (pos >= value.size() || value[pos] != '.') return cannot(e);
        for (size_t k = 1; k <= n; ++k) {
          if (!IsDigit(value, pos + k)) return cannot(e);
        }
        nsec = nanos(pos + 1, std::min<size_t>(n, 9));
        pos += n + 1;
        break;
      }
      case Kind::kLiteral:
        if (value.substr(pos, e.text.size()) != e.text) return cannot(e);
        pos += e.text.size();
        break;
    }
  }
  if (pos != value.size()) {
    return Errorf("parsing time {}: extra text: {}", Quote(value), Quote(value.substr(pos)));
  }
  // Waits for the end because a pattern may put the day before the month and year. Without a year
  // the check uses year 0, a leap year, so 29 February passes.
  if (day < 1 || day > DaysIn(year, month)) return out_of_range("day");
  return Date(year, month, day, hour, minute, second, nsec, location);
}

}  // namespace platform::timex
