/*
 * Checks the process-wide logger from level filter to written line, in its text and JSON forms,
 * with the fields taken from a Context. Its settings are global state, so a fixture resets them
 * around each test and puts a capturing sink in place of the real destination. NewLogger is then
 * tried with file output and with settings it rejects or ignores, where the earlier destination
 * has to stay in use. Fatal calls end the process and are therefore run as death tests in a child.
 */
#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace platform::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stores the lines instead of writing them. Write and Lines take the mutex, but the tests also
// clear lines directly, which is sound only while nothing is logging.
class CaptureSink : public Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return Status::Ok();
  }
  // Returns a copy, so the caller can walk it without holding the mutex.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Each test starts from the process logger's initial settings, writing into a capture.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(kInfo);
    SetFormatter("text");
    SetVersion("v9.9.9");
    SetSink(sink_);
  }
  // Taking the capture out matters as much as resetting level and format: the logger outlives the
  // fixture, and later tests in the same process would otherwise write into this one's sink.
  void TearDown() override {
    SetLevel(kInfo);
    SetFormatter("text");
    SetSink(nullptr);
    SetPlainSink(nullptr);
  }
  // GoogleTest builds a new fixture object for each test, so each starts with an empty capture.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// The text line without its time stamp.
std::string WithoutTime(const std::string& line) {
  // The stamp contains no blank, so \S+ takes it whole, with or without quotes.
  static const std::regex time(R"(^time=\S+ )");
  return std::regex_replace(line, time, "");
}

TEST_F(LogTest, ConfiguredLevelFiltersLines) {
  struct Case {
    int level;
    std::vector<std::string> written;
  };
  // Each level adds one kind of line to those below it; 0 and 1 silence even errors.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {}},
      {2, {"error"}},
      {3, {"error", "warning"}},
      {4, {"error", "warning", "info"}},
      {5, {"error", "warning", "info", "debug"}},
      {6, {"error", "warning", "info", "debug", "trace"}},
  };
  for (const auto& c : cases) {
    sink_->lines.clear();
    config::Log cfg;
    cfg.Level = c.level;
    auto cleanup = NewLogger(cfg);
    ASSERT_TRUE(cleanup.ok()) << cleanup.error().message();
    SetSink(sink_);  // NewLogger with an empty Output keeps the destination
    Entry e = WithContext(Context::Background());
    e.Errorf("error");
    e.Warnf("warning");
    e.Infof("info");
    e.Debugf("debug");
    e.Tracef("trace");
    std::vector<std::string> got;
    for (const auto& line : sink_->Lines()) {
      std::smatch m;
      // Each message is the name of its own level, so one pattern yields both and they must agree.
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(level=(\w+) msg=(\w+))"))) << line;
      EXPECT_EQ(m[1], m[2]);
      got.push_back(m[2]);
    }
    EXPECT_EQ(got, c.written) << "level " << c.level;
  }
}

TEST_F(LogTest, FormatSelectsJsonOnlyForExactLowerCaseJson) {
  // Anything but the exact "json" falls back to text, the empty string included.
  for (std::string format : {"json", "JSON", "Json", "text", ""}) {
    sink_->lines.clear();
    SetFormatter(format);
    WithContext(WithTag(Context::Background(), "__main__")).Infof("服务退出");
    ASSERT_EQ(sink_->Lines().size(), 1u);
    const std::string line = sink_->Lines()[0];
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    if (format == "json") {
      auto v = json::Decode(line);
      ASSERT_TRUE(v.ok()) << line;
      EXPECT_EQ((*v)["msg"], "服务退出");
      EXPECT_EQ((*v)["level"], "info");
      EXPECT_EQ((*v)["tag"], "__main__");
      EXPECT_EQ((*v)["version"], "v9.9.9");
      EXPECT_TRUE(
          std::regex_match((*v)["time"].get<std::string>(),
                           std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
    } else {
      EXPECT_EQ(WithoutTime(line), "level=info msg=服务退出 tag=__main__ version=v9.9.9\n")
          << format;
      // WithoutTime cuts the stamp off, so its quoted form is checked here on the whole line.
      EXPECT_TRUE(std::regex_search(
          line, std::regex(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re")));
    }
  }
}

TEST_F(LogTest, TextFormQuotesValuesWithBlanksOrQuotes) {
  Context ctx = WithTraceID(Context::Background(), "trace 1");
  ctx = WithUserID(ctx, "u\"2");
  // The percent sign arrives as an argument and must come out as it is. A blank or a quote in a
  // value makes the text form quote it, with inner quotes escaped.
  WithContext(ctx).Errorf("启动 失败: {}", "50%");
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_EQ(WithoutTime(sink_->Lines()[0]),
            "level=error msg=\"启动 失败: 50%\" trace_id=\"trace 1\" user_id=\"u\\\"2\" "
            "version=v9.9.9\n");
}

TEST_F(LogTest, ContextFields) {
  struct Case {
    std::string name;
    Context ctx;
    json::Value want;  // the fields besides time, level and msg
  };
  Context bg = Context::Background();
  // A field appears only if the entry has the expected type. An int, or a string_view where a
  // std::string is stored, is ignored without an error, and a stack entry must be an Error and not
  // its text.
  const std::vector<Case> cases = {
      {"empty context", bg, {{"version", "v9.9.9"}}},
      {"all text entries",
       WithTag(WithUserID(WithTraceID(bg, "t1"), "u1"), "job"),
       {{"version", "v9.9.9"}, {"trace_id", "t1"}, {"user_id", "u1"}, {"tag", "job"}}},
      {"empty texts are left out", WithTag(WithTraceID(bg, ""), ""), {{"version", "v9.9.9"}}},
      {"non-text tag gets no field", bg.WithValue(internal::kTagKey, 42), {{"version", "v9.9.9"}}},
      {"non-text trace id gets no field",
       bg.WithValue(internal::kTraceIDKey, std::string_view("x")),
       {{"version", "v9.9.9"}}},
      {"stack from an error",
       WithStack(bg, Error("创建流程引擎客户端错误: dial")),
       {{"version", "v9.9.9"}, {"stack", "创建流程引擎客户端错误: dial"}}},
      {"stack entry that is no error",
       bg.WithValue(internal::kStackKey, std::string("e")),
       {{"version", "v9.9.9"}}},
  };
  SetFormatter("json");
  for (const auto& c : cases) {
    sink_->lines.clear();
    WithContext(c.ctx).Infof("m");
    ASSERT_EQ(sink_->Lines().size(), 1u) << c.name;
    auto v = json::Decode(sink_->Lines()[0]);
    ASSERT_TRUE(v.ok()) << c.name;
    // These three vary or are covered elsewhere; what is left must equal the wanted object
    // exactly, so an unexpected extra field fails too.
    v->erase("time");
    v->erase("level");
    v->erase("msg");
    EXPECT_EQ(*v, c.want) << c.name;
  }
}

TEST_F(LogTest, PackageLevelLinesCarryNoContextFields) {
  // At the fixture's info level the Debugf line would be dropped.
  SetLevel(kDebug);
  Errorf("e {}", 1);
  Debugf("d");
  ASSERT_EQ(sink_->Lines().size(), 2u);
  // Even the version is missing, although SetUp has set one.
  EXPECT_EQ(WithoutTime(sink_->Lines()[0]), "level=error msg=\"e 1\"\n");
  EXPECT_EQ(WithoutTime(sink_->Lines()[1]), "level=debug msg=d\n");
}

TEST_F(LogTest, FieldsCannotHideTheFixedJsonKeys) {
  SetFormatter("json");
  Write(kInfo, "real", {{"msg", "fake"}, {"level", "x"}});
  auto v = json::Decode(sink_->Lines().at(0));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["msg"], "real");
  EXPECT_EQ((*v)["level"], "info");
  // A field whose name clashes with a fixed key is kept under a "fields." prefix, so neither value
  // is lost.
  EXPECT_EQ((*v)["fields.msg"], "fake");
}

// Uses no LogTest fixture: the patterns are matched against the child's standard error, and a
// capturing sink would leave nothing there. The SetLevel call runs inside the child too, so it
// does not leak into later tests. With that level the output must be empty, yet the exit status is
// still 1.
TEST(LogDeathTest, FatalEndsTheProcessWithStatusOneEvenWhenSilenced) {
  Context ctx = WithTag(Context::Background(), "__main__");
  EXPECT_EXIT(WithContext(ctx).Fatalf("消息 {}", "x"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"消息 x\"");
  EXPECT_EXIT(
      {
        SetLevel(kPanic);
        WithContext(ctx).Fatalf("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatalf("plain {}", 2), ::testing::ExitedWithCode(1), "msg=\"plain 2\"");
}

TEST_F(LogTest, PlainLoggerPrefixesLocalDateAndTime) {
  auto plain = std::make_shared<CaptureSink>();
  // The plain logger has a destination of its own, apart from the one SetSink controls.
  SetPlainSink(plain);
  SetLevel(kPanic);  // the plain logger does not depend on the process logger's settings
  Plainf("Fatal error config file:  {}", "x");
  Plain("ends with a break\n");
  ASSERT_EQ(plain->Lines().size(), 2u);
  EXPECT_TRUE(std::regex_match(
      plain->Lines()[0],
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Fatal error config file:  x\n)")))
      << plain->Lines()[0];
  // The text already ends with a line break, so no second one may be added.
  EXPECT_THAT(plain->Lines()[1], Not(HasSubstr("\n\n")));
  EXPECT_TRUE(sink_->Lines().empty());
}

// Differs from the JSON escapes: control bytes, 0x7f and invalid UTF-8 become \x followed by two
// hex digits, while <, > and & stay as they are.
TEST(QuoteTest, EscapesLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"l1\nl2\t\r", R"("l1\nl2\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"中文", "\"中文\""},
      {"bad\xff", R"("bad\xff")"},
      {"<&>", R"("<&>")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

// Adds a private directory for log files to the reset of the logger settings.
class NewLoggerTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // A writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/velmora-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Runs first so that the logger lets go of its file destination before the directory is
    // deleted.
    LogTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(NewLoggerTest, FileOutputWritesThroughTheRotatingWriterAndLink) {
  config::Log cfg;
  cfg.Level = 4;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = dir_ + "/logs/app.log";
  // In minutes: the file name checked below ends in 00, the start of the hour.
  cfg.RotationTime = 60;
  auto cleanup = NewLogger(cfg);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().message();
  WithContext(Context::Background()).Infof("to file");
  Errorf("second");
  // The logger is pointed elsewhere before the cleanup runs, so no line can reach a destination
  // that is being shut down.
  SetSink(nullptr);
  (*cleanup)();

  std::error_code ec;
  // The configured name is a link; its target is the bare name of the dated file beside it, and
  // the reads below go through that link.
  auto target = std::filesystem::read_symlink(cfg.OutputFile, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(std::regex_match(target.string(), std::regex(R"(app\.log\.\d{8}\d\d00)"))) << target;
  std::ifstream in(cfg.OutputFile);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_THAT(l1, HasSubstr("\"msg\":\"to file\""));
  EXPECT_THAT(l2, HasSubstr("\"msg\":\"second\""));
  // Nothing may reach the former sink once NewLogger has switched to the file.
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(NewLoggerTest, RejectedRotationOptionsKeepTheDestination) {
  config::Log cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = dir_ + "/app.log";
  cfg.MaxAge = 10;
  cfg.RotationCount = 3;
  auto cleanup = NewLogger(cfg);
  ASSERT_FALSE(cleanup.ok());
  EXPECT_EQ(cleanup.error().message(), "options MaxAge and RotationCount cannot be both set");
  // Checks that a rejected configuration has not taken the working destination away, so errors can
  // still be logged.
  Errorf("still here");
  EXPECT_EQ(sink_->Lines().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cfg.OutputFile));
}

TEST_F(NewLoggerTest, UnknownOutputOrFileWithoutNameKeepsTheDestination) {
  // None of these settings is an error. "STDOUT" belongs here because the output name is matched
  // with regard to case.
  for (auto [output, file] : std::vector<std::pair<std::string, std::string>>{
           {"syslog", ""}, {"file", ""}, {"STDOUT", ""}}) {
    sink_->lines.clear();
    config::Log cfg;
    cfg.Level = 4;
    cfg.Output = output;
    cfg.OutputFile = file;
    ASSERT_TRUE(NewLogger(cfg).ok());
    Errorf("kept");
    EXPECT_EQ(sink_->Lines().size(), 1u) << output;
  }
}

TEST_F(NewLoggerTest, LogDirectoryThatCannotBeMadeIsAnErrorAndKeepsTheDestination) {
  // A regular file in the path makes directory creation fail for any user, root included, which
  // permission bits would not.
  std::ofstream(dir_ + "/blocker") << "a file where a directory is wanted";
  config::Log cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = dir_ + "/blocker/sub/app.log";
  auto cleanup = NewLogger(cfg);
  ASSERT_FALSE(cleanup.ok());
  EXPECT_THAT(cleanup.error().message(),
              HasSubstr("failed to create directory " + dir_ + "/blocker/sub"));
  Errorf("still here");
  EXPECT_EQ(sink_->Lines().size(), 1u);
}

TEST_F(NewLoggerTest, UnwritableFileReportsOnStandardErrorAndGoesOn) {
  config::Log cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = dir_ + "/blocker/sub/app.log";
  // Succeeds and creates blocker/sub, but opens no log file yet, so the fault made below is met by
  // the first write.
  ASSERT_TRUE(NewLogger(cfg).ok());
  // The directory is replaced by a file after start-up.
  std::filesystem::remove_all(dir_ + "/blocker");
  std::ofstream(dir_ + "/blocker") << "a file where a directory is wanted";
  ::testing::internal::CaptureStderr();
  Errorf("lost");
  Errorf("lost too");
  std::string err = ::testing::internal::GetCapturedStderr();
  SetSink(nullptr);
  EXPECT_THAT(err, HasSubstr("Failed to write to log, failed to create directory " + dir_ +
                             "/blocker/sub"));
  // One line of report for each lost message: a failed write is neither silent nor fatal, and the
  // second is tried afresh.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

}  // namespace
}  // namespace platform::log
