#include "platform/config_load/reader.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_split.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/log/log.h"

namespace platform::config {
namespace {

using json::Value;

// Counts the values made while a document is converted and refuses too many or too deep ones.
// Every converter checks failed() after each child so that an exceeded bound stops the walk at
// once: a YAML alias is a reference to an earlier node, and expanding references to references
// grows exponentially while the parsed document stays small.
class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}

  // Accounts for one value at `depth` (the document itself is at depth 0).
  bool Take(int depth) {
    if (failed()) return false;
    if (depth > limits_.max_depth) {
      error_ = fmt::format("the document is nested deeper than {} levels", limits_.max_depth);
      return false;
    }
    if (++values_ > limits_.max_values) {
      error_ = fmt::format("the document holds more than {} values (aliases expanded)",
                           limits_.max_values);
      return false;
    }
    return true;
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Limits& limits_;
  std::size_t values_ = 0;
  std::string error_;
};

// Sets tree[key] = value, merging objects whose keys differ only in case.
void Put(Value& tree, const std::string& key, Value value) {
  Value& slot = tree[key];
  if (slot.is_object() && value.is_object()) {
    for (auto& [k, v] : value.items()) Put(slot, k, std::move(v));
  } else {
    slot = std::move(value);
  }
}

Value LowerKeys(const Value& v, int depth, Budget& budget) {
  if (!budget.Take(depth)) return nullptr;
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, m] : v.items()) {
      Value child = LowerKeys(m, depth + 1, budget);
      if (budget.failed()) return nullptr;
      Put(out, AsciiLower(k), std::move(child));
    }
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) {
      out.push_back(LowerKeys(e, depth + 1, budget));
      if (budget.failed()) return nullptr;
    }
    return out;
  }
  return v;
}

Value FromYaml(const YAML::Node& n, int depth, Budget& budget) {
  if (!budget.Take(depth)) return nullptr;
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Value out = Value::object();
      for (const auto& kv : n) {
        Value child = FromYaml(kv.second, depth + 1, budget);
        if (budget.failed()) return nullptr;
        Put(out, AsciiLower(kv.first.Scalar()), std::move(child));
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Value out = Value::array();
      for (const auto& e : n) {
        out.push_back(FromYaml(e, depth + 1, budget));
        if (budget.failed()) return nullptr;
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      return n.Scalar();
    default:
      return nullptr;
  }
}

Value FromToml(const toml::node& n, int depth, Budget& budget) {
  if (!budget.Take(depth)) return nullptr;
  if (const auto* t = n.as_table()) {
    Value out = Value::object();
    for (const auto& [k, v] : *t) {
      Value child = FromToml(v, depth + 1, budget);
      if (budget.failed()) return nullptr;
      Put(out, AsciiLower(k.str()), std::move(child));
    }
    return out;
  }
  if (const auto* a = n.as_array()) {
    Value out = Value::array();
    for (const auto& e : *a) {
      out.push_back(FromToml(e, depth + 1, budget));
      if (budget.failed()) return nullptr;
    }
    return out;
  }
  if (auto s = n.value_exact<std::string>()) return *s;
  if (auto i = n.value_exact<int64_t>()) return *i;
  if (auto d = n.value_exact<double>()) return *d;
  if (auto b = n.value_exact<bool>()) return *b;
  // Dates and times as their TOML text.
  std::ostringstream os;
  n.visit([&](const auto& leaf) { os << leaf; });
  return os.str();
}

// A key of a key=value line: letters, digits and "_", "." (a section's key), "-".
bool IsLineKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

// A line quoted in an error: escaped, and cut when long (a JSON document on one line).
std::string QuotedLine(std::string_view line) { return log::Quote(QuoteBounded(line, 80)); }

// KEY=value lines (also "key: value", "export KEY=value" and "[section]" headers); a dotted key
// names a nested key ("log.level=4" is the key level of the section log). Blank lines and lines
// starting with "#", ";" or "!" are comments. Any other line is refused, naming it: a JSON or YAML
// file read as key=value lines (saved without its extension, say) must fail here, at its first
// line that is no such line, and not start the service with every setting at its default.
// Indentation means nothing in these lines, except under a key without a value, where it is
// YAML's nesting: such a line is refused too.
Result<Value> FromLines(std::string_view text, Budget& budget) {
  Value out = Value::object();
  budget.Take(0);
  std::string section;
  std::string open_key;  // the line before, when it was a key without a value
  int number = 0;
  const std::string lines(text);
  for (absl::string_view raw : absl::StrSplit(lines, '\n')) {
    ++number;
    const std::string_view whole(raw.data(), raw.size());
    std::string line(TrimSpace(whole));
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '!') continue;
    const bool indented = whole.front() == ' ' || whole.front() == '\t';
    if (indented && !open_key.empty()) {
      return Errorf(
          "line {}: {} is indented under {}, which has no value: key=value lines do "
          "not nest",
          number, QuotedLine(line), QuotedLine(open_key));
    }
    open_key.clear();
    if (line.front() == '[') {
      if (line.back() != ']') return Errorf("line {}: unterminated section", number);
      section =
          AsciiLower(std::string(TrimSpace(std::string_view(line).substr(1, line.size() - 2))));
      if (!IsLineKey(section)) {
        return Errorf("line {}: {} is not a section of key=value lines", number, QuotedLine(line));
      }
      continue;
    }
    if (line.rfind("export ", 0) == 0)
      line = std::string(TrimSpace(std::string_view(line).substr(7)));
    auto sep = line.find_first_of("=:");
    if (sep == std::string::npos) {
      return Errorf("line {}: {} is not a key=value line", number, QuotedLine(line));
    }
    std::string key = AsciiLower(std::string(TrimSpace(std::string_view(line).substr(0, sep))));
    std::string value(TrimSpace(std::string_view(line).substr(sep + 1)));
    if (key.empty()) return Errorf("line {}: missing key", number);
    if (!IsLineKey(key)) {
      return Errorf("line {}: {} is not a key=value line", number, QuotedLine(line));
    }
    if (value.empty()) open_key = line;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!section.empty()) key = section + "." + key;
    // Walk the dotted key down to its parent object, making the objects on the way.
    Value* node = &out;
    int depth = 1;
    std::vector<std::string> parts = absl::StrSplit(key, '.');
    for (std::size_t i = 0; i < parts.size(); ++i, ++depth) {
      if (i + 1 == parts.size()) {
        if (!budget.Take(depth)) return Error(budget.error());
        (*node)[parts[i]] = value;
        break;
      }
      Value& child = (*node)[parts[i]];
      if (!child.is_object()) {
        if (!budget.Take(depth)) return Error(budget.error());
        child = Value::object();
      }
      node = &child;
    }
  }
  return out;
}

}  // namespace

bool IsLineFormat(std::string_view format) {
  return SupportedFormat(format) && format != "json" && format != "yaml" && format != "yml" &&
         format != "toml";
}

bool SupportedFormat(std::string_view format) {
  return std::find(std::begin(kKnownExtensions), std::end(kKnownExtensions), format) !=
         std::end(kKnownExtensions);
}

Result<Value> ParseTree(std::string_view format, std::string_view text, const Limits& limits) {
  auto fail = [](std::string_view why) { return Errorf("While parsing config: {}", why); };
  Budget budget(limits);
  Value tree;
  if (format == "json") {
    auto v = json::Decode(text);
    if (!v.ok()) return fail(v.error().message());
    tree = LowerKeys(*v, 0, budget);
  } else if (format == "yaml" || format == "yml") {
    try {
      // The parsed document shares every aliased node, so its size follows the text's; only the
      // conversion below expands aliases, and the budget bounds that.
      tree = FromYaml(YAML::Load(std::string(text)), 0, budget);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  } else if (format == "toml") {
    try {
      tree = FromToml(toml::parse(text), 0, budget);
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      return fail(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column));
    }
  } else if (SupportedFormat(format)) {
    auto v = FromLines(text, budget);
    if (!v.ok()) return fail(v.error().message());
    tree = std::move(v).value();
  } else {
    return Errorf("Unsupported Config Type \"{}\"", format);
  }
  if (budget.failed()) return fail(budget.error());
  if (tree.is_null()) return Value::object();  // an empty document
  if (!tree.is_object()) return fail("the document is not a mapping of keys");
  return tree;
}

}  // namespace platform::config
