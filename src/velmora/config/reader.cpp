/*
 * Reads configuration text into one JSON object with lower-case keys, whatever the source format.
 * ParseTree picks the path: JSON is decoded and then re-keyed by LowerKeys, YAML and TOML node
 * trees are converted recursively by FromYaml and FromToml, and the remaining known extensions are
 * read line by line by FromLines. The three tree converters insert members through Put, so
 * spellings that differ only in case end up in one entry. Parser exceptions are caught in
 * ParseTree and come back as Error values, and the result on success is an object, possibly empty.
 */
#include "velmora/config/reader.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace velmora::config::internal {
namespace {

using platform::Error;
using platform::Result;
using platform::json::Value;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed. Folding works byte by byte, so multi-byte
// characters are not case-folded as units.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Sets tree[key] = value, merging objects whose keys differ only in case.
void Put(Value& tree, const std::string& key, Value value) {
  // Indexing creates a null slot for a new key, which is not an object, so a first insertion takes
  // the assignment branch.
  Value& slot = tree[key];
  if (slot.is_object() && value.is_object()) {
    // Merging {"level":1} and then {"file":"a"} under "log" keeps both members. When either side
    // is a scalar or an array, the value put last replaces the earlier one whole.
    for (auto& [k, v] : value.items()) Put(slot, k, std::move(v));
  } else {
    slot = std::move(value);
  }
}

Value LowerKeys(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    // The member is converted before it is put, so a merge compares nested keys that are already
    // lower case.
    for (const auto& [k, m] : v.items()) Put(out, Lower(k), LowerKeys(m));
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    // Objects inside arrays get lower-case keys too; the elements keep their order and are not
    // merged with each other.
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

Value FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Value out = Value::object();
      for (const auto& kv : n) Put(out, Lower(kv.first.Scalar()), FromYaml(kv.second));
      return out;
    }
    case YAML::NodeType::Sequence: {
      Value out = Value::array();
      for (const auto& e : n) out.push_back(FromYaml(e));
      return out;
    }
    case YAML::NodeType::Scalar:
      // No type is inferred here: a port written as 8080 becomes the text "8080", and true becomes
      // "true".
      return n.Scalar();
    default:
      // Null nodes land here. At the top level ParseTree turns that null into an empty object.
      return nullptr;
  }
}

Value FromToml(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Value out = Value::object();
    for (const auto& [k, v] : *t) Put(out, Lower(k.str()), FromToml(v));
    return out;
  }
  if (const auto* a = n.as_array()) {
    Value out = Value::array();
    for (const auto& e : *a) out.push_back(FromToml(e));
    return out;
  }
  // value_exact answers only for the node's own type, so 1 stays an integer and 1.0 a double; no
  // test can catch another's value.
  if (auto s = n.value_exact<std::string>()) return *s;
  if (auto i = n.value_exact<int64_t>()) return *i;
  if (auto d = n.value_exact<double>()) return *d;
  if (auto b = n.value_exact<bool>()) return *b;
  // Dates and times as their TOML text.
  std::ostringstream os;
  n.visit([&](const auto& leaf) { os << leaf; });
  return os.str();
}

std::string Trim(std::string_view s) {
  // The carriage return is in the set so that files with CRLF line ends parse the same; getline
  // has already removed the newline.
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// KEY=value lines (also "key: value", "export KEY=value" and "[section]" headers); a dotted key
// names a nested key ("log.level=4" is the key level of the section log).
Result<Value> FromLines(std::string_view text) {
  Value out = Value::object();
  std::string section;
  std::istringstream in{std::string(text)};
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    std::string line = Trim(raw);
    // The markers count only at the start of the trimmed line. In "a=1 # x" the value is "1 # x".
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '!') continue;
    if (line.front() == '[') {
      // A lone "[" also fails here, since its last character is not "]". That guarantees at least
      // two characters for the size() - 2 below; "[]" gives an empty section, which returns to
      // top-level keys.
      if (line.back() != ']') return Error(fmt::format("line {}: unterminated section", number));
      section = Lower(Trim(std::string_view(line).substr(1, line.size() - 2)));
      continue;
    }
    if (line.rfind("export ", 0) == 0) line = Trim(std::string_view(line).substr(7));
    auto sep = line.find_first_of("=:");
    std::string key = Lower(Trim(std::string_view(line).substr(0, sep)));
    // Without a separator the whole line is the key, so "verbose" is stored with empty text.
    std::string value =
        sep == std::string::npos ? "" : Trim(std::string_view(line).substr(sep + 1));
    if (key.empty()) return Error(fmt::format("line {}: missing key", number));
    // The length test keeps a single quote character from being taken as both ends of a pair. One
    // pair is removed, and escapes inside are left as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The section is joined before the split, so "[a.b]" followed by "c=1" fills a, then b, then
    // c.
    if (!section.empty()) key = section + "." + key;
    // Walk the dotted key down to its parent object.
    Value* node = &out;
    std::size_t start = 0;
    for (;;) {
      auto dot = key.find('.', start);
      // For "log.file.name" the parts start at 0, 4 and 9. At the last one dot is npos, which as a
      // length means the rest of the string.
      std::string part = key.substr(start, dot == std::string::npos ? dot : dot - start);
      if (dot == std::string::npos) {
        (*node)[part] = value;
        break;
      }
      Value& child = (*node)[part];
      // A scalar standing where a parent is needed is dropped: "log=4" followed by "log.level=5"
      // leaves only the object with level.
      if (!child.is_object()) child = Value::object();
      node = &child;
      start = dot + 1;
    }
  }
  return out;
}

}  // namespace

// The match is exact and case-sensitive, so "JSON" is not accepted.
bool SupportedFormat(std::string_view format) {
  return std::find(std::begin(kKnownExtensions), std::end(kKnownExtensions), format) !=
         std::end(kKnownExtensions);
}

Result<Value> ParseTree(std::string_view format, std::string_view text) {
  auto fail = [](std::string_view why) {
    return Error(fmt::format("While parsing config: {}", why));
  };
  Value tree;
  if (format == "json") {
    auto v = platform::json::Decode(text);
    if (!v.ok()) return fail(v.error().message());
    tree = LowerKeys(*v);
  } else if (format == "yaml" || format == "yml") {
    try {
      tree = FromYaml(YAML::Load(std::string(text)));
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  } else if (format == "toml") {
    try {
      tree = FromToml(toml::parse(text));
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      return fail(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column));
    }
  } else if (SupportedFormat(format)) {
    // Known extensions without a branch of their own arrive here, so one added to kKnownExtensions
    // alone would be read as key=value lines.
    auto v = FromLines(text);
    if (!v.ok()) return fail(v.error().message());
    tree = std::move(v).value();
  } else {
    return Error(fmt::format("Unsupported Config Type \"{}\"", format));
  }
  // A JSON document that is just null takes this path as well, while a top-level list or scalar is
  // refused by the next test.
  if (tree.is_null()) return Value::object();  // an empty document
  if (!tree.is_object()) return fail("the document is not a mapping of keys");
  return tree;
}

}  // namespace velmora::config::internal
