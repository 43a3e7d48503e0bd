/*
 * Resolves dotted paths in a JSON document and renders the values found as text. LookupPath moves
 * a pointer down the tree, one component a step, and copies just the value it ends on into the
 * result, whose Text() picks a form by JSON type. Variables::FromDocument shares ownership of the
 * document it decodes.
 */
#include "platform/template/lookup.h"

#include <charconv>

namespace platform::templates {

std::string ShortestDecimal(double d) {
  // Fixed notation can be long: the largest double has 309 integer digits, and tiny ones need over
  // 300 zeros after the point.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return json::FormatNumber(d);
  return std::string(buf, end);
}

std::string LookupResult::Text() const {
  switch (value.type()) {
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case json::Value::value_t::number_float:
      return ShortestDecimal(value.get<double>());
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::object:
    case json::Value::value_t::array:
      return json::Dump(value);
    default:
      return "";
  }
}

namespace {

// A decimal array index (digits only); nullopt for anything else.
std::optional<std::size_t> Index(std::string_view component) {
  if (component.empty()) return std::nullopt;
  std::size_t i = 0;
  auto [end, ec] = std::from_chars(component.data(), component.data() + component.size(), i);
  // from_chars stops at the first non-digit, so "1a" fails the end check; a number too big for
  // size_t fails through ec.
  if (ec != std::errc() || end != component.data() + component.size()) return std::nullopt;
  return i;
}

}  // namespace

LookupResult LookupPath(const json::Value& root, std::string_view path) {
  const json::Value* at = &root;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = path.find('.', pos);
    std::string_view component =
        path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (at->is_object()) {
      auto it = at->find(component);
      if (it == at->end()) return {};
      at = &*it;
    } else if (at->is_array()) {
      std::optional<std::size_t> i = Index(component);
      if (!i || *i >= at->size()) return {};
      at = &(*at)[*i];
    } else {
      return {};
    }
    if (dot == std::string_view::npos) break;
    // After a trailing dot pos equals the path's size, where substr still yields an empty
    // component: "a." looks for the key "" inside a.
    pos = dot + 1;
  }
  return LookupResult::Of(*at);
}

Variables Variables::FromDocument(std::string_view document) {
  Result<json::Value> v = json::Decode(document);
  // A failed decode becomes null, and LookupPath descends into objects and arrays only, so lookups
  // then find nothing.
  return Variables(
      std::make_shared<const json::Value>(v.ok() ? std::move(v).value() : json::Value()));
}

}  // namespace platform::templates
