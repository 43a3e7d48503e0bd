#pragma once
// How configuration records are walked. A record type T has a function Fields(T&, F& visit),
// found by argument-dependent lookup in T's namespace, that calls visit once per field in
// declaration order with the field's name as it appears in the file:
//
//   visit("Port", s.Port, kPortRange);        // an integer with an allowed range
//   visit("Password", s.Password, kSecret);   // masked when the record is printed
//   visit("Log", c.Log);                      // a nested record, walked in turn
//
// Decoding (loader.h) and printing both walk this one list.

#include <cstdint>
#include <limits>

namespace platform::config {

// The allowed values of an integer field; a value outside is refused when the file is read.
struct Range {
  int64_t min;
  int64_t max;
};
inline constexpr Range kPortRange{1, 65535};
inline constexpr Range kNotNegative{0, std::numeric_limits<int64_t>::max()};
inline constexpr Range kPositive{1, std::numeric_limits<int64_t>::max()};

// A field whose value is masked when the record is printed.
enum class Secret {
  kWhole,  // the whole text becomes asterisks
  // only the password of an address written with credentials ("scheme://user:password@host/...",
  // "user:password@host:port"); of each element, for a list or a map of addresses
  kURLPassword,
};
inline constexpr Secret kSecret = Secret::kWhole;
inline constexpr Secret kURLPassword = Secret::kURLPassword;

// True for the record types (walked field by field) as opposed to values.
template <class T, class F>
concept Record = requires(T& t, F& f) {
  Fields(t, f);
};

}  // namespace platform::config
