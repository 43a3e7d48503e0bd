#include "platform/config_load/loader.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_split.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/base/file.h"
#include "platform/base/text.h"
#include "platform/config/mask.h"
#include "platform/log/log.h"

namespace platform::config {
namespace {

using json::Value;

// --- locating the file -------------------------------------------------------------------------

std::string CurrentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// Absolute and without a trailing "/", as the not-found message lists directories.
std::string AbsDir(std::string dir) {
  if (dir.empty() || dir[0] != '/') dir = CurrentDir() + "/" + dir;
  dir = std::filesystem::path(dir).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

struct Location {
  std::string name;           // the file name as given (base name, ".", extension)
  std::string base;           // the file name without its extension
  std::string format;         // "env" unless an extension was given
  bool format_named = false;  // an extension was given
  std::vector<std::string> dirs;
};

Location Locate(const std::vector<std::string>& paths) {
  Location loc;
  loc.format = "env";
  for (const auto& path : paths) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (!base.empty()) {
      loc.base = base;
      loc.name = file;
    }
    if (!ext.empty()) {
      loc.format = ext;
      loc.format_named = true;
    }
    // A bare file name is looked for where the process runs.
    std::string abs = AbsDir(dir);
    if (std::find(loc.dirs.begin(), loc.dirs.end(), abs) == loc.dirs.end()) {
      loc.dirs.push_back(abs);
    }
  }
  return loc;
}

// The file to read: the name as given, else the base name with a known extension.
std::optional<std::string> Find(const Location& loc) {
  for (const auto& dir : loc.dirs) {
    std::string prefix = dir == "/" ? "/" : dir + "/";
    if (!loc.name.empty() && IsRegularFile(prefix + loc.name)) return prefix + loc.name;
    for (auto ext : kKnownExtensions) {
      std::string candidate = prefix + loc.base + "." + std::string(ext);
      if (IsRegularFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// --- environment overrides ---------------------------------------------------------------------

// Replaces every leaf of the tree whose upper-case dotted path names a non-empty environment
// variable by that variable's text.
void ApplyEnv(Value& node, const std::string& prefix) {
  for (auto& [key, value] : node.items()) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      ApplyEnv(value, path);
      continue;
    }
    const char* env = std::getenv(absl::AsciiStrToUpper(path).c_str());
    if (env && *env) value = std::string(env);
  }
}

// --- loose conversion --------------------------------------------------------------------------

// Integer text: optional sign, decimal or 0x/0o/0b prefixed digits.
std::optional<__int128> ParseInteger(std::string_view text) {
  std::string_view s = TrimSpace(text);
  bool neg = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0') {
    char p = absl::ascii_tolower(static_cast<unsigned char>(s[i + 1]));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), u, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -static_cast<__int128>(u) : static_cast<__int128>(u);
}

std::optional<bool> ParseBool(std::string_view text) {
  static const std::vector<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
  std::string_view s = TrimSpace(text);
  if (std::find(yes.begin(), yes.end(), s) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), s) != no.end()) return false;
  return std::nullopt;
}

std::string IntegerText(__int128 n) {
  if (n >= 0) return std::to_string(static_cast<uint64_t>(n));
  return "-" + std::to_string(static_cast<uint64_t>(-n));
}

}  // namespace

Result<SettingsFile> ReadSettings(const std::vector<std::string>& paths, const Limits& limits) {
  Location loc = Locate(paths);
  std::string format = AsciiLower(loc.format);
  if (!SupportedFormat(format)) {
    return Errorf("Unsupported Config Type {}", log::Quote(loc.format));
  }
  auto file = Find(loc);
  if (!file) {
    std::string dirs;
    for (const auto& d : loc.dirs) dirs += (dirs.empty() ? "" : " ") + d;
    return Errorf("Config File {} Not Found in {}", log::Quote(loc.base),
                  log::Quote("[" + dirs + "]"));
  }
  SettingsFile settings;
  // A YAML or JSON file named without an extension is read as key=value lines, and what fails
  // then reads as nonsense about a format the operator never chose: the error says what was read
  // and how.
  if (!loc.format_named) {
    settings.format_note =
        fmt::format(" ({} was read as key=value lines: its name has no extension)", *file);
  }
  auto fail = [&](const Error& e) { return Error(e.message() + settings.format_note, e.code()); };
  auto text = ReadFile(*file, limits.max_bytes);
  if (!text.ok()) return text.error();
  if (TrimSpace(*text).empty()) return Errorf("{} is empty", *file);
  auto tree = ParseTree(format, *text, limits);
  if (!tree.ok()) {
    // A line refused names the file and the format it was read as, whatever chose the format.
    if (loc.format_named && IsLineFormat(format)) {
      return Error(fmt::format("{} ({} was read as key=value lines, the format of its extension "
                               "\"{}\")",
                               tree.error().message(), *file, loc.format),
                   tree.error().code());
    }
    return fail(tree.error());
  }
  // No key has a default, so a document without any would start a service that cannot work.
  if (tree->empty()) return fail(Errorf("{} holds no settings", *file));
  ApplyEnv(*tree, "");
  settings.tree = std::move(tree).value();
  return settings;
}

namespace internal {

bool Decoder::EmptyText(const Value& v) {
  return v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty();
}

void Decoder::ExpectedMap(const Value& v, const std::string& p) {
  error_ = fmt::format("'{}' expected a map, got '{}'", p, json::TypeName(v));
}

std::optional<__int128> Decoder::Integer(const Value& v, const std::string& p, bool is_signed) {
  const char* kind = is_signed ? "int" : "uint";
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d > -1.8e19 && d < 1.8e19)) {
      error_ = fmt::format("cannot parse '{}' as {}: {} is out of range", p, kind, v.dump());
      return std::nullopt;
    }
    return static_cast<__int128>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (TrimSpace(s).empty()) return 0;
    auto parsed = ParseInteger(s);
    if (!parsed) error_ = fmt::format("cannot parse '{}' as {}: {}", p, kind, log::Quote(s));
    return parsed;
  }
  error_ = fmt::format("'{}' expected type '{}', got unconvertible type '{}'", p, kind,
                       json::TypeName(v));
  return std::nullopt;
}

bool Decoder::InRange(__int128 n, const Range& range, const std::string& p) {
  bool open_above = range.max == std::numeric_limits<int64_t>::max();
  if (n >= range.min && (open_above || n <= range.max)) return true;
  if (open_above && range.min == 0) {
    error_ = fmt::format("'{}' must not be negative, got {}", p, IntegerText(n));
  } else {
    error_ = fmt::format("'{}' must be between {} and {}, got {}", p, range.min, range.max,
                         IntegerText(n));
  }
  return false;
}

bool Decoder::Fits(__int128 n, __int128 min, __int128 max, const Value& v, const std::string& p,
                   bool is_signed, int bits) {
  if (n >= min && n <= max) return true;
  const char* kind = is_signed ? "int" : "uint";
  error_ = fmt::format("cannot parse '{}' as {}: {} overflows {}{}", p, kind,
                       v.is_string() ? v.get<std::string>() : v.dump(), kind, bits);
  return false;
}

void Decoder::Convert(const Value& v, std::string& out, const std::string& p) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? "true" : "false";
  } else if (v.is_number_integer()) {
    out = v.dump();
  } else if (v.is_number_float()) {
    out = json::FormatNumber(v.get<double>());
  } else {
    error_ = fmt::format("'{}' expected type 'string', got unconvertible type '{}'", p,
                         json::TypeName(v));
  }
}

void Decoder::Convert(const Value& v, bool& out, const std::string& p) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number()) {
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto b = s.empty() ? std::optional<bool>(false) : ParseBool(s);
    if (!b) {
      error_ = fmt::format("cannot parse '{}' as bool: {}", p, log::Quote(s));
      return;
    }
    out = *b;
  } else {
    error_ =
        fmt::format("'{}' expected type 'bool', got unconvertible type '{}'", p, json::TypeName(v));
  }
}

void Decoder::Convert(const Value& v, std::optional<int64_t>& out, const std::string& p) {
  auto parsed = Integer(v, p, true);
  if (!parsed) return;
  if (!Fits(*parsed, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v, p,
            true, 64)) {
    return;
  }
  out = static_cast<int64_t>(*parsed);
}

void Decoder::Convert(const Value& v, std::vector<std::string>& out, const std::string& p) {
  std::vector<std::string> list;
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size() && error_.empty(); ++i) {
      std::string s;
      Convert(v[i], s, fmt::format("{}[{}]", p, i));
      list.push_back(std::move(s));
    }
  } else if (v.is_string()) {
    // A comma-separated text, as an environment variable gives it.
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty()) list = absl::StrSplit(s, ',');
  } else {
    std::string s;
    Convert(v, s, p);
    list.push_back(std::move(s));
  }
  if (error_.empty()) out = std::move(list);
}

void Decoder::Convert(const Value& v, std::map<std::string, std::string>& out,
                      const std::string& p) {
  if (!v.is_object()) {
    ExpectedMap(v, p);
    return;
  }
  std::map<std::string, std::string> map;
  for (auto it = v.begin(); it != v.end() && error_.empty(); ++it) {
    Convert(it.value(), map[it.key()], p + "." + it.key());
  }
  if (error_.empty()) out = std::move(map);
}

void Printer::operator()(std::string_view name, const std::string& field, Secret secret) {
  if (secret == Secret::kURLPassword) {
    (*this)(name, MaskURLPassword(field));
  } else {
    (*this)(name, field.empty() ? field : std::string(kMask));
  }
}

void Printer::operator()(std::string_view name, const std::vector<std::string>& field,
                         Secret secret) {
  std::vector<std::string> masked;
  for (const std::string& each : field) {
    masked.push_back(secret == Secret::kURLPassword ? MaskURLPassword(each) : std::string(kMask));
  }
  (*this)(name, masked);
}

void Printer::operator()(std::string_view name, const std::map<std::string, std::string>& field,
                         Secret secret) {
  std::map<std::string, std::string> masked;
  for (const auto& [key, each] : field) {
    masked[key] = secret == Secret::kURLPassword ? MaskURLPassword(each) : std::string(kMask);
  }
  (*this)(name, masked);
}

void Printer::BeginField(std::string_view name) {
  out_ += first_ ? "\n" : ",\n";
  first_ = false;
  out_ += std::string(static_cast<std::size_t>(depth_ + 1), ' ');
  json::AppendQuoted(out_, name);
  out_ += ": ";
}

void Printer::EndRecord(const std::string& fields) {
  out_ += "{" + fields + "\n" + std::string(static_cast<std::size_t>(depth_ + 1), ' ') + "}";
}

void Printer::Leaf(const Value& v) {
  const std::string pad(static_cast<std::size_t>(depth_ + 1), ' ');
  auto text = json::EncodeIndent(v, pad, " ");
  if (!text.ok()) {
    error_ = text.error().message();
    return;
  }
  out_ += text->substr(pad.size());
}

void ExitWithLoadError(const Error& error) {
  log::Plain(error.message());
  log::ExitFatal();
}

}  // namespace internal

void WriteJSON(const Result<std::string>& text) {
  if (text.ok()) {
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  } else {
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().message()).c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace platform::config
