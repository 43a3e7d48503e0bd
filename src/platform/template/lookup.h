#pragma once
// Path lookup over the variables document: components separated by "."; on an object a component
// is a key matched exactly (keys beginning with "#" or "#$" are ordinary keys), on an array a
// decimal component is an index. A null value counts as found.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace platform::templates {

// A found value (or nothing) with its typed and text forms.
struct LookupResult {
  bool found = false;
  json::Value value;  // null when not found

  static LookupResult Of(json::Value v) { return {true, std::move(v)}; }

  // The value itself: text, number, boolean, null, object or array.
  const json::Value& Typed() const { return value; }
  // A text's content; for an integer its digits, for another number the shortest decimal text
  // that reads back as the same double (no exponent); "true"/"false"; "" for null and for
  // nothing found; the JSON text of an object or array.
  std::string Text() const;
};

// The shortest fixed-point decimal text of `d` ("2.5", "7", "0.0000001").
std::string ShortestDecimal(double d);

// Looks `path` up in `root`.
LookupResult LookupPath(const json::Value& root, std::string_view path);

// The variables document of a job, decoded once on first lookup. Not safe for concurrent use.
class Variables {
 public:
  explicit Variables(const std::string& document) : document_(document) {}

  const std::string& document() const { return document_; }
  // Looks `path` up; an undecodable document holds nothing.
  LookupResult Lookup(std::string_view path) const;

 private:
  const std::string& document_;
  mutable std::optional<json::Value> decoded_;
};

}  // namespace platform::templates
