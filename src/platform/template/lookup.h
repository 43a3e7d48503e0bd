#pragma once
// Path lookup over the variables document: components separated by "."; on an object a component
// is a key matched exactly (keys beginning with "#" or "#$" are ordinary keys), on an array a
// decimal component is an index. A null value counts as found.

#include <memory>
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

// The variables of a job, as the lifecycle decoded them once: every lookup of every template of
// the job reads the same value.
class Variables {
 public:
  // Borrows `value`, which must outlive this object.
  explicit Variables(const json::Value& value) : value_(&value) {}
  // A text is no variables object (it would convert into a JSON string and dangle): use
  // FromDocument for a document.
  Variables(json::Value&&) = delete;
  Variables(const std::string&) = delete;
  Variables(std::string_view) = delete;
  Variables(const char*) = delete;
  // Decodes a variables document (JSON text); an undecodable document holds nothing.
  static Variables FromDocument(std::string_view document);

  const json::Value& value() const { return *value_; }
  // Looks `path` up.
  LookupResult Lookup(std::string_view path) const { return LookupPath(*value_, path); }

 private:
  explicit Variables(std::shared_ptr<const json::Value> owned)
      : owned_(std::move(owned)), value_(owned_.get()) {}

  std::shared_ptr<const json::Value> owned_;
  const json::Value* value_;
};

}  // namespace platform::templates
