#pragma once
// Loading a service's configuration record from one file (JSON, YAML, TOML or key=value lines)
// with environment overrides, and printing it with its secrets masked.
//
// Keys match field names without regard to case. Every key present in the file can be overridden
// by an environment variable named by its upper-case dotted path (LOG.LEVEL, ZEEBE.GATEWAYADDRESS);
// a variable set to the empty text does not override, and keys absent from the file are not looked
// up. Values convert loosely to their field's type: numbers and booleans from text, text from
// numbers and booleans, a comma-separated text into a list. The record type is walked through its
// Fields function (record.h).

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/config/record.h"
#include "platform/config_load/reader.h"
#include "platform/json/json.h"

namespace platform::config {

// A configuration file as read.
struct SettingsFile {
  // A generic tree with lower-case keys and the environment's overrides applied.
  json::Value tree;
  // " (<file> was read as key=value lines: its name has no extension)" when no extension chose
  // the format, else empty. Added to the errors about the file's content (it does not parse, holds
  // nothing, or a value does not fit its setting).
  std::string format_note;
};

// The file named by `paths`. The last path's file name and extension win (the extension chooses
// the format, "env" lines without one); every directory part is searched, a path without one in
// the working directory. Errors, each the text after "Fatal error config file:  ": "Config File
// %q Not Found in %q", "Unsupported Config Type %q", "<file> is larger than N bytes", "While
// parsing config: <reason>", "<file> is empty", "<file> holds no settings" (a null document, an
// empty map); the last two kinds, about the file's content, end in its format note.
Result<SettingsFile> ReadSettings(const std::vector<std::string>& paths, const Limits& limits = {});

// Which fields have their values checked, by dotted path ("MQTT.Port", "HTTP" for a whole
// section), given the whole settings tree: a service checks the settings it reads. A field outside
// the scope is still filled (and printed) when its value converts to its type, whatever its range,
// and keeps its default otherwise, without an error: a value nobody reads must not stop the
// service. Without a scope, every field is checked.
using CheckScope = std::function<bool(const json::Value& settings, std::string_view path)>;

namespace internal {

// Fills a record from a tree (see the header comment); keeps the first error. An integer given as
// empty text is taken as absent: the field keeps its default.
class Decoder {
 public:
  Decoder(const json::Value& node, std::string path, const CheckScope* scope = nullptr,
          const json::Value* root = nullptr)
      : node_(&node), path_(std::move(path)), scope_(scope), root_(root ? root : &node) {}

  template <class T>
  void operator()(std::string_view name, T& field) {
    Visit(name, field, nullptr);
  }
  template <class T>
  void operator()(std::string_view name, T& field, const Range& range) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "a range needs an integer");
    Visit(name, field, &range);
  }
  template <class T>
  void operator()(std::string_view name, T& field, Secret) {
    Visit(name, field, nullptr);
  }

  const std::string& error() const { return error_; }

 private:
  template <class T>
  void Visit(std::string_view name, T& field, const Range* range) {
    if (!error_.empty()) return;
    const json::Value* v = json::FindField(*node_, name);
    if (!v || v->is_null()) return;
    std::string p = path_.empty() ? std::string(name) : path_ + "." + std::string(name);
    Fill(*v, field, range, p);
    // Outside the scope a value that does not fit leaves its field as it was.
    if (!error_.empty() && scope_ && !(*scope_)(*root_, p)) error_.clear();
  }

  template <class T>
  void Fill(const json::Value& v, T& field, const Range* range, const std::string& p) {
    if constexpr (Record<T, Decoder>) {
      if (!v.is_object()) {
        ExpectedMap(v, p);
        return;
      }
      Decoder sub(v, p, scope_, root_);
      Fields(field, sub);
      error_ = std::move(sub.error_);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (EmptyText(v)) return;
      auto n = Integer(v, p, std::is_signed_v<T>);
      if (!n) return;
      if (range && (!scope_ || (*scope_)(*root_, p)) && !InRange(*n, *range, p)) return;
      if (!Fits(*n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, p,
                std::is_signed_v<T>, sizeof(T) * 8)) {
        return;
      }
      field = static_cast<T>(*n);
    } else {
      Convert(v, field, p);
    }
  }

  static bool EmptyText(const json::Value& v);
  void ExpectedMap(const json::Value& v, const std::string& p);
  std::optional<__int128> Integer(const json::Value& v, const std::string& p, bool is_signed);
  bool InRange(__int128 n, const Range& range, const std::string& p);
  bool Fits(__int128 n, __int128 min, __int128 max, const json::Value& v, const std::string& p,
            bool is_signed, int bits);
  void Convert(const json::Value& v, std::string& out, const std::string& p);
  void Convert(const json::Value& v, bool& out, const std::string& p);
  void Convert(const json::Value& v, std::optional<int64_t>& out, const std::string& p);
  void Convert(const json::Value& v, std::vector<std::string>& out, const std::string& p);
  void Convert(const json::Value& v, std::map<std::string, std::string>& out, const std::string& p);

  const json::Value* node_;
  std::string path_;
  const CheckScope* scope_;
  const json::Value* root_;  // the whole settings tree, for scope_
  std::string error_;
};

// Writes a record as indented JSON (one blank per level) with its fields in declaration order and
// its secrets masked. The codec's generic values keep keys sorted, so records are laid out here
// and only their values go through the codec.
class Printer {
 public:
  explicit Printer(int depth) : depth_(depth) {}

  template <class T>
  void operator()(std::string_view name, const T& field) {
    if (!error_.empty()) return;
    BeginField(name);
    if constexpr (Record<T, Printer>) {
      Printer sub(depth_ + 1);
      Fields(const_cast<T&>(field), sub);
      if (!sub.error_.empty()) error_ = sub.error_;
      EndRecord(sub.out_);
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      Leaf(field ? json::Value(*field) : json::Value());
    } else {
      Leaf(json::Value(field));
    }
  }
  template <class T>
  void operator()(std::string_view name, const T& field, const Range&) {
    (*this)(name, field);
  }
  void operator()(std::string_view name, const std::string& field, Secret secret);
  // Lists and maps of addresses: each one masked.
  void operator()(std::string_view name, const std::vector<std::string>& field, Secret secret);
  void operator()(std::string_view name, const std::map<std::string, std::string>& field,
                  Secret secret);

  const std::string& error() const { return error_; }
  // The record's fields; Text() wraps them in braces.
  std::string Text() const { return "{" + out_ + "\n}"; }

 private:
  void BeginField(std::string_view name);
  void EndRecord(const std::string& fields);
  void Leaf(const json::Value& v);

  int depth_;  // of the record being written
  bool first_ = true;
  std::string out_;
  std::string error_;
};

[[noreturn]] void ExitWithLoadError(const Error& error);

}  // namespace internal

// Reads the configuration named by `paths` into a record of type T. The error text is the whole
// line to report: "Fatal error config file:  <reason>" (see ReadSettings) or "unable to decode
// into struct:  <reason>" when a value does not convert to its field's type or lies outside its
// field's range (ports 1-65535, pool sizes not negative: "'Redis.PoolSize' must not be negative,
// got -1"), followed by the file's format note.
// Values are checked where `scope` says (everywhere without one). `complete`, when given, finishes
// the decoded record as a whole (a default that depends on another setting, say) and may refuse
// it; its error is reported as a decoding error is.
template <class T>
using Completion = std::function<Status(T& record)>;

template <class T>
Result<T> Load(const std::vector<std::string>& paths, const Limits& limits = {},
               const CheckScope& scope = nullptr, const Completion<T>& complete = nullptr) {
  auto settings = ReadSettings(paths, limits);
  if (!settings.ok()) return Errorf("Fatal error config file:  {}", settings.error().message());
  T record{};
  internal::Decoder decoder(settings->tree, "", scope ? &scope : nullptr);
  Fields(record, decoder);
  if (!decoder.error().empty()) {
    return Errorf("unable to decode into struct:  {}{}", decoder.error(), settings->format_note);
  }
  if (complete) {
    if (Status s = complete(record); !s.ok()) {
      return Errorf("unable to decode into struct:  {}{}", s.message(), settings->format_note);
    }
  }
  return record;
}

// Loads into `target` on the first call for the record type T in the life of the process; later
// calls do nothing. On failure writes Load's error text through the plain logger and ends the
// process with status 1, before anything else has started.
template <class T>
void LoadOnceOrExit(T& target, const std::vector<std::string>& paths, const Limits& limits = {},
                    const CheckScope& scope = nullptr, const Completion<T>& complete = nullptr) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto loaded = Load<T>(paths, limits, scope, complete);
    if (!loaded.ok()) internal::ExitWithLoadError(loaded.error());
    target = std::move(loaded).value();
  });
}

// `record` as indented JSON (one blank per level, fields in declaration order) with every field
// marked as a secret masked. Fails only for numbers JSON cannot hold.
template <class T>
Result<std::string> MaskedJSON(const T& record) {
  internal::Printer printer(0);
  Fields(const_cast<T&>(record), printer);
  if (!printer.error().empty()) return Error(printer.error());
  return printer.Text();
}

// Writes `text` and a line break to standard output, or "[CONFIG] JSON marshal error: <reason>"
// when it is an error.
void WriteJSON(const Result<std::string>& text);

}  // namespace platform::config
