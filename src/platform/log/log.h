#pragma once
// The process logger: levels 0 (panic) to 6 (trace), text or JSON lines, context fields, one lock
// around every line. Beside it, the plain line logger (Plain) writes to standard error with a
// local date-time prefix.

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/config/sections.h"

namespace platform::log {

enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
const char* LevelName(int level);

// Where finished lines go. Write receives one whole line, line break included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
};

// The standard streams as sinks.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// Process-wide settings. Initially: level 4, text form, standard error.
void SetVersion(std::string version);
const std::string& Version();
void SetLevel(int level);
int GetLevel();
inline bool Enabled(int level) { return level <= GetLevel(); }
// "json" selects JSON lines; any other text (including "JSON") selects text lines.
void SetFormatter(std::string_view format);
void SetSink(std::shared_ptr<Sink> sink);
// Whether lines go to standard error (the destination until SetSink names another).
bool WritesToStderr();

// Context entries read by WithContext. Other modules set them only through these functions.
Context WithTraceID(const Context& ctx, std::string trace_id);
Context WithUserID(const Context& ctx, std::string user_id);
Context WithTag(const Context& ctx, std::string tag);
Context WithStack(const Context& ctx, Error error);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
const Error* FromStackContext(const Context& ctx);

// The context keys behind the functions above; only tests put other kinds of values under them.
namespace internal {
extern const std::string kTraceIDKey;
extern const std::string kUserIDKey;
extern const std::string kTagKey;
extern const std::string kStackKey;
}  // namespace internal

using Fields = std::map<std::string, std::string>;

// Writes one line at `level` (when enabled) with the given fields. Level 1 (fatal) ends the
// process with status 1 after writing.
void Write(int level, std::string_view message, const Fields& fields = {});

// A logger bound to a set of fields.
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  const Fields& fields() const { return fields_; }
  void Log(int level, std::string_view message) const { Write(level, message, fields_); }

  // Writes the line when the level allows, then ends the process with status 1 in any case.
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const;

#define VELMORA_LOG_LEVEL_METHOD(Name, level)                                         \
  template <typename... Args>                                                         \
  void Name(fmt::format_string<Args...> format, Args&&... args) const {               \
    if (Enabled(level)) Log(level, fmt::format(format, std::forward<Args>(args)...)); \
  }
  VELMORA_LOG_LEVEL_METHOD(Errorf, kError)
  VELMORA_LOG_LEVEL_METHOD(Warnf, kWarning)
  VELMORA_LOG_LEVEL_METHOD(Infof, kInfo)
  VELMORA_LOG_LEVEL_METHOD(Debugf, kDebug)
  VELMORA_LOG_LEVEL_METHOD(Tracef, kTrace)
#undef VELMORA_LOG_LEVEL_METHOD

 private:
  Fields fields_;
};

// An entry carrying "version" and, where present, "trace_id", "user_id", "tag" and "stack".
Entry WithContext(const Context& ctx);

// Ends the process with status 1 after flushing the standard streams.
[[noreturn]] void ExitFatal();

template <typename... Args>
void Entry::Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
  if (Enabled(kFatal)) Log(kFatal, fmt::format(format, std::forward<Args>(args)...));
  ExitFatal();
}

// `text` in double quotes with Go's escapes (\", \\, \n, \t, \xNN for other control bytes and
// invalid UTF-8); printable characters, non-ASCII ones included, stay as they are.
std::string Quote(std::string_view text);

// Lines without context fields.
template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(kDebug)) Write(kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(kError)) Write(kError, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Write(kFatal, fmt::format(format, std::forward<Args>(args)...));
  ExitFatal();
}

// Diagnostic lines: the per-job traces that carry process data (the job with its variables, the
// arguments and source of a script, a script's console output, the selection's period and column
// traces). They are written only when the level is debug or above, as debug lines carrying the
// field "diagnostic", through the logger's sink: they follow the operator's destination and line
// form and stay in order with every other line. A trailing line break of `text` is dropped.
// Callers test DiagnosticsEnabled() before building a costly text.
inline bool DiagnosticsEnabled() { return Enabled(kDebug); }
void Diagnostic(std::string_view text);
template <typename... Args>
void Diagnosticf(fmt::format_string<Args...> format, Args&&... args) {
  if (DiagnosticsEnabled()) Diagnostic(fmt::format(format, std::forward<Args>(args)...));
}
// The field that marks a diagnostic line.
inline constexpr const char* kDiagnosticField = "diagnostic";

// The plain logger: "YYYY/MM/DD hh:mm:ss " + text on standard error; a line break is added when
// the text lacks one.
void Plain(std::string_view text);
template <typename... Args>
void Plainf(fmt::format_string<Args...> format, Args&&... args) {
  Plain(fmt::format(format, std::forward<Args>(args)...));
}
// Redirects the plain logger (tests); nullptr restores standard error.
void SetPlainSink(std::shared_ptr<Sink> sink);

// Configures the process logger from the Log section: level, line form, and destination
// ("stdout", "stderr", or "file" with OutputFile: a RotatingWriter over OutputFile + ".%Y%m%d%H%M"
// with a link named OutputFile). Any other Output keeps the current destination. When the
// rotating writer cannot be created its error is returned and the destination stays as it was.
// The returned clean-up function has nothing to release.
Result<CleanupFunc> NewLogger(const config::Log& cfg);

}  // namespace platform::log
