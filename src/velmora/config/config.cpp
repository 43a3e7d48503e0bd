#include "velmora/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "velmora/config/fields.h"
#include "velmora/config/reader.h"

namespace velmora::config {
namespace {

using platform::Error;
using platform::Result;
using platform::json::Value;

constexpr std::string_view kMask = "******";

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
  std::string name;    // the file name as given (base name, ".", extension)
  std::string base;    // the file name without its extension
  std::string format;  // "env" unless an extension was given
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
    if (!ext.empty()) loc.format = ext;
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
    for (auto ext : internal::kKnownExtensions) {
      std::string candidate = prefix + loc.base + "." + std::string(ext);
      if (IsRegularFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

Result<Value> ReadTree(const std::vector<std::string>& paths) {
  Location loc = Locate(paths);
  std::string format = loc.format;
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!internal::SupportedFormat(format)) {
    return Error(fmt::format("Unsupported Config Type {}", platform::log::Quote(loc.format)));
  }
  auto file = Find(loc);
  if (!file) {
    std::string dirs;
    for (const auto& d : loc.dirs) dirs += (dirs.empty() ? "" : " ") + d;
    return Error(fmt::format("Config File {} Not Found in {}", platform::log::Quote(loc.base),
                             platform::log::Quote("[" + dirs + "]")));
  }
  std::ifstream in(*file, std::ios::binary);
  std::stringstream text;
  if (!in || !(text << in.rdbuf())) {
    return Error(fmt::format("open {}: {}", *file, in ? "read error" : std::strerror(errno)));
  }
  return internal::ParseTree(format, text.str());
}

// --- environment overrides ---------------------------------------------------------------------

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Replaces every leaf of the tree whose upper-case dotted path names a non-empty environment
// variable by that variable's text.
void ApplyEnv(Value& node, const std::string& prefix) {
  for (auto& [key, value] : node.items()) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      ApplyEnv(value, path);
      continue;
    }
    const char* env = std::getenv(Upper(path).c_str());
    if (env && *env) value = std::string(env);
  }
}

// --- loose conversion --------------------------------------------------------------------------

std::string Describe(const Value& v) { return platform::json::TypeName(v); }

std::string TrimSpace(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Integer text: optional sign, decimal or 0x/0o/0b prefixed digits.
std::optional<__int128> ParseInteger(const std::string& text) {
  std::string s = TrimSpace(text);
  bool neg = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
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

std::optional<bool> ParseBool(const std::string& text) {
  static const std::vector<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  std::string s = TrimSpace(text);
  if (std::find(yes.begin(), yes.end(), s) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), s) != no.end()) return false;
  return std::nullopt;
}

struct Decoder {
  const Value* node;
  std::string path;
  std::string error;

  template <class T>
  void operator()(std::string_view name, T& field) {
    if (!error.empty()) return;
    const Value* v = platform::json::FindField(*node, name);
    if (!v || v->is_null()) return;
    std::string p = path.empty() ? std::string(name) : path + "." + std::string(name);
    if constexpr (internal::Record<T, Decoder>) {
      if (!v->is_object()) {
        error = fmt::format("'{}' expected a map, got '{}'", p, Describe(*v));
        return;
      }
      Decoder sub{v, p, {}};
      internal::Fields(field, sub);
      error = std::move(sub.error);
    } else {
      Convert(*v, field, p);
    }
  }

  void Convert(const Value& v, std::string& out, const std::string& p) {
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (v.is_boolean()) {
      out = v.get<bool>() ? "true" : "false";
    } else if (v.is_number_integer()) {
      out = v.dump();
    } else if (v.is_number_float()) {
      out = platform::json::FormatNumber(v.get<double>());
    } else {
      error =
          fmt::format("'{}' expected type 'string', got unconvertible type '{}'", p, Describe(v));
    }
  }

  void Convert(const Value& v, bool& out, const std::string& p) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (v.is_number()) {
      out = v.get<double>() != 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      auto b = s.empty() ? std::optional<bool>(false) : ParseBool(s);
      if (!b) {
        error = fmt::format("cannot parse '{}' as bool: {}", p, platform::log::Quote(s));
        return;
      }
      out = *b;
    } else {
      error = fmt::format("'{}' expected type 'bool', got unconvertible type '{}'", p, Describe(v));
    }
  }

  template <class Int>
  requires std::is_integral_v<Int>
  void Convert(const Value& v, Int& out, const std::string& p) {
    constexpr const char* kind = std::is_signed_v<Int> ? "int" : "uint";
    __int128 n = 0;
    if (v.is_number_unsigned()) {
      n = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
      n = v.get<int64_t>();
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (!(d > -1.8e19 && d < 1.8e19)) {
        error = fmt::format("cannot parse '{}' as {}: {} is out of range", p, kind, v.dump());
        return;
      }
      n = static_cast<__int128>(d);
    } else if (v.is_boolean()) {
      n = v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      auto parsed = TrimSpace(s).empty() ? std::optional<__int128>(0) : ParseInteger(s);
      if (!parsed) {
        error = fmt::format("cannot parse '{}' as {}: {}", p, kind, platform::log::Quote(s));
        return;
      }
      n = *parsed;
    } else {
      error =
          fmt::format("'{}' expected type '{}', got unconvertible type '{}'", p, kind, Describe(v));
      return;
    }
    if (n < static_cast<__int128>(std::numeric_limits<Int>::min()) ||
        n > static_cast<__int128>(std::numeric_limits<Int>::max())) {
      error = fmt::format("cannot parse '{}' as {}: {} overflows {}", p, kind,
                          v.is_string() ? v.get<std::string>() : v.dump(),
                          std::is_same_v<Int, uint16_t> ? "uint16" : kind + std::string("64"));
      return;
    }
    out = static_cast<Int>(n);
  }

  void Convert(const Value& v, std::optional<int64_t>& out, const std::string& p) {
    int64_t n = 0;
    Convert(v, n, p);
    if (error.empty()) out = n;
  }

  void Convert(const Value& v, std::vector<std::string>& out, const std::string& p) {
    std::vector<std::string> list;
    if (v.is_array()) {
      for (std::size_t i = 0; i < v.size() && error.empty(); ++i) {
        std::string s;
        Convert(v[i], s, fmt::format("{}[{}]", p, i));
        list.push_back(std::move(s));
      }
    } else if (v.is_string()) {
      // A comma-separated text, as an environment variable gives it.
      const auto& s = v.get_ref<const std::string&>();
      std::size_t start = 0;
      while (!s.empty()) {
        auto comma = s.find(',', start);
        list.push_back(s.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      std::string s;
      Convert(v, s, p);
      list.push_back(std::move(s));
    }
    if (error.empty()) out = std::move(list);
  }

  void Convert(const Value& v, std::map<std::string, std::string>& out, const std::string& p) {
    if (!v.is_object()) {
      error = fmt::format("'{}' expected a map, got '{}'", p, Describe(v));
      return;
    }
    std::map<std::string, std::string> map;
    for (auto it = v.begin(); it != v.end() && error.empty(); ++it) {
      Convert(it.value(), map[it.key()], p + "." + it.key());
    }
    if (error.empty()) out = std::move(map);
  }
};

// --- printing ----------------------------------------------------------------------------------

// Writes a record as indented JSON with its fields in declaration order (the codec's generic
// values keep keys sorted, so records are laid out here and only their values go through it).
struct Printer {
  int depth = 0;  // of the record being written
  std::string out;
  std::string error;
  bool first = true;

  template <class T>
  void operator()(std::string_view name, T& field) {
    if (!error.empty()) return;
    const std::string pad(static_cast<std::size_t>(depth + 1), ' ');
    out += first ? "\n" : ",\n";
    first = false;
    out += pad;
    platform::json::AppendQuoted(out, name);
    out += ": ";
    if constexpr (internal::Record<T, Printer>) {
      Printer sub;
      sub.depth = depth + 1;
      internal::Fields(field, sub);
      if (!sub.error.empty()) error = sub.error;
      out += "{" + sub.out + "\n" + pad + "}";
    } else {
      Value v = nullptr;
      if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
        if (field) v = *field;
      } else {
        v = field;
      }
      auto text = platform::json::EncodeIndent(v, pad, " ");
      if (!text.ok()) {
        error = text.error().message();
        return;
      }
      out += text->substr(pad.size());
    }
  }
};

// "scheme://user:secret@host/..." with the secret masked.
std::string MaskURLPassword(const std::string& addr) {
  auto scheme = addr.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = addr.find('?', start);
  if (end == std::string::npos) end = addr.size();
  auto at = addr.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return addr;
  auto colon = addr.find(':', start);
  if (colon == std::string::npos || colon > at) return addr;
  return addr.substr(0, colon + 1) + std::string(kMask) + addr.substr(at);
}

void Mask(std::string& secret) {
  if (!secret.empty()) secret = kMask;
}

}  // namespace

Config& C() {
  static Config* config = new Config();  // read by background threads until the process ends
  return *config;
}

Result<Config> Load(const std::vector<std::string>& paths) {
  auto tree = ReadTree(paths);
  if (!tree.ok()) return Error(fmt::format("Fatal error config file:  {}", tree.error().message()));
  ApplyEnv(*tree, "");
  Config config;
  Decoder d{&*tree, "", {}};
  internal::Fields(config, d);
  if (!d.error.empty()) return Error(fmt::format("unable to decode into struct:  {}", d.error));
  return config;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto config = Load(paths);
    if (!config.ok()) {
      platform::log::Plain(config.error().message());
      platform::log::ExitFatal();
    }
    C() = std::move(config).value();
  });
}

Result<std::string> MaskedJSON(const Config& config) {
  Config copy = config;
  Mask(copy.Redis.Password);
  Mask(copy.Influx.Password);
  Mask(copy.MQTT.Password);
  Mask(copy.RabbitMQ.Password);
  Mask(copy.JWTAuth.SigningKey);
  copy.Mongo.Addr = MaskURLPassword(copy.Mongo.Addr);
  Printer p;
  internal::Fields(copy, p);
  if (!p.error.empty()) return Error(p.error);
  return "{" + p.out + "\n}";
}

void PrintWithJSON(const Config& config) {
  if (!config.PrintConfig) return;
  auto text = MaskedJSON(config);
  if (text.ok()) {
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  } else {
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().message()).c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace velmora::config
