/*
 * Formats log entries as text or JSON lines and hands them to a replaceable sink. Write drops
 * entries whose level is not enabled, then formats and writes under one process-wide mutex, and
 * ends the process after a fatal entry. Trace ID, user ID, tag and error travel in a Context, from
 * which WithContext builds the fields of an Entry. Plain goes past level and formatter to a sink
 * of its own, but shares the mutex.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/json/json.h"

namespace platform::log {

namespace internal {
// The prefix keeps these entries apart from others stored in the same Context under short names
// such as "tag".
const std::string kTraceIDKey = "platform.log.trace_id";
const std::string kUserIDKey = "platform.log.user_id";
const std::string kTagKey = "platform.log.tag";
const std::string kStackKey = "platform.log.stack";
}  // namespace internal

namespace {

class FileSink : public Sink {
 public:
  // The descriptor is borrowed: the sink never closes it.
  explicit FileSink(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override {
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take only part of a line. If 60 of 100 bytes are taken, the next round sends the
    // other 40.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return Error(fmt::format("write: {}", std::strerror(errno)));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return Status::Ok();
  }

 private:
  int fd_;
};

struct State {
  std::mutex mu;  // serialises lines and guards the fields below
  std::string version;
  bool json = false;
  std::shared_ptr<Sink> sink = StderrSink();
  std::shared_ptr<Sink> plain = StderrSink();
};

State& S() {
  // Built on first use, so code that runs before main can log as well.
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Kept outside State so that the level can be read and set without the mutex.
std::atomic<int> g_level{kInfo};

using internal::kStackKey;
using internal::kTagKey;
using internal::kTraceIDKey;
using internal::kUserIDKey;

std::string TextEntry(const Context& ctx, const std::string& key) {
  const std::any* v = ctx.Value(key);
  if (!v) return {};
  // The cast matches the exact type, so an entry stored as anything but std::string reads as
  // empty, just like an absent one.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

// Local time in RFC 3339 form with the UTC offset, to the second.
std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string out = buf;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before the division, as both parts would otherwise come out negative. An
  // offset of -12600 seconds gives 3 hours and 1800 / 60 = 30 minutes, written "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

bool NeedsQuoting(std::string_view v) {
  // An empty value stays bare, so the line shows "tag=" with nothing after it.
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+' || c >= 0x80)) {
      return true;
    }
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out += Quote(v);
  } else {
    out.append(v);
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // ASCII bytes also end in the final 0, so a caller must handle them first, as Quote does.
  unsigned char c = b(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    // From 0x90 up the code point would exceed U+10FFFF.
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::string FormatLine(bool as_json, int level, std::string_view message, const Fields& fields) {
  std::string time = Rfc3339Now();
  std::string out;
  if (as_json) {
    json::Value obj = json::Value::object();
    for (const auto& [k, v] : fields) {
      // A field may not hide the fixed keys.
      bool fixed = k == "time" || k == "level" || k == "msg";
      // Without the new name, the assignments below would overwrite the field; a field "msg" comes
      // out as "fields.msg".
      obj[fixed ? "fields." + k : k] = v;
    }
    obj["time"] = time;
    obj["level"] = LevelName(level);
    obj["msg"] = std::string(message);
    out = json::Dump(obj);
  } else {
    out = "time=";
    // The time contains colons, which NeedsQuoting does not allow bare, so it appears in quotes.
    AppendTextValue(out, time);
    out += " level=";
    out += LevelName(level);
    out += " msg=";
    AppendTextValue(out, message);
    for (const auto& [k, v] : fields) {
      out.push_back(' ');
      out += k;
      out.push_back('=');
      AppendTextValue(out, v);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
        // The byte's value stays readable, 0xFF as \xff, where the JSON form puts a replacement
        // character.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

const char* LevelName(int level) {
  switch (level) {
    case kPanic:
      return "panic";
    case kFatal:
      return "fatal";
    case kError:
      return "error";
    case kWarning:
      return "warning";
    case kInfo:
      return "info";
    case kDebug:
      return "debug";
    case kTrace:
      return "trace";
  }
  return "unknown";
}

std::shared_ptr<Sink> StdoutSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<FileSink>(STDOUT_FILENO));
  return *sink;
}

// Returns the same sink object on each call, which WritesToStderr relies on. The holder is never
// destroyed, so the sink stays usable during exit.
std::shared_ptr<Sink> StderrSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<FileSink>(STDERR_FILENO));
  return *sink;
}

void SetVersion(std::string version) {
  std::lock_guard lock(S().mu);
  S().version = std::move(version);
}

const std::string& Version() { return S().version; }

void SetLevel(int level) { g_level.store(level, std::memory_order_relaxed); }
int GetLevel() { return g_level.load(std::memory_order_relaxed); }

void SetFormatter(std::string_view format) {
  std::lock_guard lock(S().mu);
  // The match is exact: any other name, "JSON" included, selects the text form.
  S().json = format == "json";
}

void SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(S().mu);
  // A null sink restores standard error, so Write can use `sink` without a check.
  S().sink = sink ? std::move(sink) : StderrSink();
}

bool WritesToStderr() {
  std::lock_guard lock(S().mu);
  // Compares the objects, not the descriptors: a different sink that also writes to standard error
  // gives false.
  return S().sink == StderrSink();
}

Context WithTraceID(const Context& ctx, std::string v) {
  return ctx.WithValue(kTraceIDKey, std::move(v));
}
Context WithUserID(const Context& ctx, std::string v) {
  return ctx.WithValue(kUserIDKey, std::move(v));
}
Context WithTag(const Context& ctx, std::string v) { return ctx.WithValue(kTagKey, std::move(v)); }
Context WithStack(const Context& ctx, Error e) { return ctx.WithValue(kStackKey, std::move(e)); }
std::string FromTraceIDContext(const Context& ctx) { return TextEntry(ctx, kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return TextEntry(ctx, kUserIDKey); }
std::string FromTagContext(const Context& ctx) { return TextEntry(ctx, kTagKey); }
const Error* FromStackContext(const Context& ctx) {
  const std::any* v = ctx.Value(kStackKey);
  // The pointer refers to the value the Context holds, not to a copy. An entry of another type
  // gives nullptr too.
  return v ? std::any_cast<Error>(v) : nullptr;
}

void Write(int level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  State& s = S();
  {
    // Held over formatting and writing, so lines come out whole and in order. The mutex is not
    // recursive: a sink that calls Write or Plain from its own Write would block on itself.
    std::lock_guard lock(s.mu);
    std::string line = FormatLine(s.json, level, message, fields);
    Status st = s.sink->Write(line);
    if (!st.ok()) {
      // Goes straight to the stderr sink, since a call to Write would need the mutex that is
      // already held.
      std::string msg = "Failed to write to log, " + st.message() + "\n";
      (void)StderrSink()->Write(msg);
    }
  }
  // Comes after the block above, so the line has been handed to the sink before the process ends.
  if (level == kFatal) ExitFatal();
}

Entry WithContext(const Context& ctx) {
  Fields f;
  f["version"] = Version();
  // Empty entries are left out, so a line carries only the names that have a value; "version" is
  // present in any case.
  if (auto v = FromTraceIDContext(ctx); !v.empty()) f["trace_id"] = v;
  if (auto v = FromUserIDContext(ctx); !v.empty()) f["user_id"] = v;
  if (auto v = FromTagContext(ctx); !v.empty()) f["tag"] = v;
  if (const Error* e = FromStackContext(ctx)) f["stack"] = e->message();
  return Entry(std::move(f));
}

void ExitFatal() {
  // _Exit does not flush stdio buffers, so that has to happen first. It also skips exit handlers
  // and static destructors, which could otherwise run while other threads are still working.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Trailing line breaks are removed because FormatLine ends the line itself; left in, they would
// force quotes and show up as \n in the text form.
void Diagnostic(std::string_view text) {
  if (!DiagnosticsEnabled()) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  static const Fields kFields{{kDiagnosticField, "true"}};
  Write(kDebug, text, kFields);
}

void Plain(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::shared_ptr<Sink> sink;
  {
    // Uses the same mutex as Write, so plain lines and entries do not mix when both sinks lead to
    // standard error.
    std::lock_guard lock(S().mu);
    sink = S().plain;
    (void)sink->Write(line);
  }
}

void SetPlainSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(S().mu);
  S().plain = sink ? std::move(sink) : StderrSink();
}

}  // namespace platform::log
