// The parts of `velmora explain` that need no server: the job file it takes and the clock
// reading of --now. The whole command runs against the stand-ins in the service suite, where its
// predictions are compared with what the service sends.

#include "velmora/app/explain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "support/zone_clock.h"

namespace velmora::app {
namespace {

namespace json = platform::json;

TEST(ExplainJobFile, TakesTheStandInsFormAndNamesWhatIsWrong) {
  auto job = ParseJob(json::Decode(R"({
    "description": "ignored", "bpmnProcessId": "p", "elementId": "e", "retries": 2, "key": 7,
    "customHeaders": {"config": "{\"table\":{\"id\":\"t\"}}"},
    "variables": "{\"#project\":\"demo\"}"})")
                          .value());
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->BpmnProcessId, "p");
  EXPECT_EQ(job->ElementId, "e");
  EXPECT_EQ(job->Retries, 2);
  EXPECT_EQ(job->Key, 7);
  EXPECT_EQ(job->Type, "updateExTableRecord");
  EXPECT_EQ(json::Decode(job->CustomHeaders).value()["config"], R"({"table":{"id":"t"}})");
  EXPECT_EQ(json::Decode(job->Variables).value()["#project"], "demo");

  struct Case {
    const char* file;
    const char* error;  // a part of the message
  } cases[] = {
      {R"([1])", "a job must be a JSON object, not array"},
      {R"({"variables": {}})", "no \"config\""},
      {R"({"customHeaders": {"config": "{}"}, "variables": [1]})",
       "job member \"variables\": an object is needed, not array"},
      {R"({"customHeaders": {"config": "{}"}, "variables": "not json"})",
       "job member \"variables\": a text that is no JSON object"},
      {R"({"customHeaders": "{\"config\":\"{}\"}", "retries": "3"})", "retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto parsed = ParseJob(json::Decode(c.file).value());
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
        << parsed.error().message();
  }

  // The raw forms of the gateway stand-in's job files (platform/jobfile) are taken too; headers
  // written so are handed to the job unread, as the stand-in hands them out, "config" or not.
  auto raw =
      ParseJob(json::Decode(R"({"customHeadersRaw": "{oops", "variablesRaw": "[1]"})").value());
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(raw->CustomHeaders, "{oops");
  EXPECT_EQ(raw->Variables, "[1]");

  velmora::testing::TempDir dir;
  const std::string path = dir.path() + "/job.json";
  std::ofstream(path) << "{ not json";
  auto loaded = LoadJob(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message().find(path + ": no JSON"), std::string::npos);
  EXPECT_FALSE(LoadJob(dir.path() + "/missing.json").ok());
  // What is not a regular file is refused before it is opened: a FIFO would block the reader for
  // ever.
  const std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = LoadJob(fifo);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error().message(), fifo + ": not a regular file (a FIFO)");

  // A job file is read up to 16 MB: one byte more is refused before it is decoded.
  const std::string big = dir.path() + "/big.json";
  const std::string variables = R"({"customHeaders": {"config": "{}"}, "variables": {"v": ")";
  const std::string tail = "\"}}";
  for (std::size_t size : {std::size_t{16} << 20, (std::size_t{16} << 20) + 1}) {
    SCOPED_TRACE(size);
    std::ofstream(big, std::ios::trunc)
        << variables << std::string(size - variables.size() - tail.size(), 'x') << tail;
    auto read = LoadJob(big);
    if (size == std::size_t{16} << 20) {
      EXPECT_TRUE(read.ok()) << read.error().message();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().message().find("is larger than 16777216 bytes"), std::string::npos)
          << read.error().message();
    }
  }
}

// Whatever keeps the job from being run is a usage error (exit 2) that says what it was, with
// the secrets of the configuration masked; nothing further is opened.
TEST(ExplainRun, RefusesWhatItCannotRun) {
  velmora::testing::TempDir dir;
  const std::string job = dir.Write(
      "job.json", R"({"customHeaders": {"config": "{}"}, "variables": {"#project": "p"}})");
  const std::string config =
      dir.Write("velmora.yaml", "redis:\n  addrs: [\"127.0.0.1:1\"]\n  password: redis-secret\n");
  int redis_opened = 0;
  Constructors make;
  make.mongo = [](const platform::config::Mongo&) {
    return platform::mongo::NewResult{nullptr, nullptr, platform::Error("mongo not here")};
  };
  make.redis = [&redis_opened](const platform::config::Redis&) {
    ++redis_opened;
    return platform::redis::NewResult{nullptr, nullptr, platform::Error("bad redis-secret")};
  };
  struct Case {
    std::string config, job, error;
  } cases[] = {
      {config, dir.File("missing.json"), "open " + dir.File("missing.json") + ": "},
      {dir.File("missing.yaml"), job, "Config File \"missing\" Not Found"},
      {config, job, "mongo not here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ExplainReport report = RunExplain({c.config, c.job, std::nullopt}, make);
    EXPECT_EQ(report.exit_code, kExplainUnusable);
    EXPECT_NE(report.document.value("error", "").find(c.error), std::string::npos)
        << report.document;
    EXPECT_NE(FormatExplain(report.document).find("cannot explain: "), std::string::npos);
  }
  EXPECT_EQ(redis_opened, 0);
  make.mongo = [](const platform::config::Mongo&) {
    return platform::mongo::NewResult{nullptr, nullptr, platform::Status::Ok()};
  };
  ExplainReport report = RunExplain({config, job, std::nullopt}, make);
  EXPECT_EQ(report.exit_code, kExplainUnusable);
  EXPECT_EQ(report.document.value("error", ""), "bad ******");
}

// A job whose raw texts the service cannot read is explained as the service fails it, not as the
// empty job explain once read instead.
TEST(ExplainRun, RawTextsOfTheJobFileAreRunAsTheyAre) {
  velmora::testing::TempDir dir;
  const std::string config = dir.Write("velmora.yaml", "runMode: explain\n");
  Constructors make;
  make.mongo = [](const platform::config::Mongo&) {
    return platform::mongo::NewResult{nullptr, nullptr, platform::Status::Ok()};
  };
  make.redis = [](const platform::config::Redis&) {
    return platform::redis::NewResult{nullptr, nullptr, platform::Status::Ok()};
  };
  struct Case {
    std::string job, message;  // the start of the failure's message
  } cases[] = {
      {R"({"customHeadersRaw": "{\"config\": \"{}\"}", "variablesRaw": "[1, 2"})", "获取变量错误,"},
      {R"({"customHeadersRaw": "not json", "variables": {"#project": "p"}})", "获取header错误,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    ExplainReport report = RunExplain({config, dir.Write("job.json", c.job), std::nullopt}, make);
    EXPECT_EQ(report.exit_code, kExplainFails) << report.document;
    const json::Value& outcome = report.document["outcome"];
    EXPECT_EQ(outcome.value("outcome", ""), "fail") << report.document;
    EXPECT_EQ(outcome.value("message", "").rfind(c.message, 0), 0u) << report.document;
  }
}

// The report for a person shows control characters of ids, projects and texts escaped.
TEST(ExplainFormat, ControlCharactersAreEscaped) {
  json::Value document = {
      {"job", {{"bpmnProcessId", "flow\x1b[2J"}, {"elementId", "el\nement"}, {"retries", 2}}},
      {"tables", {{{"project", "p\r1"}, {"id", "t\x07"}, {"source", "cache"}}}},
      {"table", {{"name", "orders\xc2\x9b"}, {"id", "t1"}}},
      {"outcome", {{"outcome", "fail"}, {"retries", 1}, {"message", "bad\nline"}}},
  };
  const std::string out = FormatExplain(document);
  for (const char* shown : {"process flow\\x1b[2J, element el\\nement", "p\\r1/t\\x07",
                            "table: orders\\u009b (id t1)", "retries left: bad\\nline"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << " in\n" << out;
  }
  for (char c : out) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
}

TEST(ExplainNow, LocalWallClockOrAnOffset) {
  velmora::testing::ZoneAndClock zone("Asia/Shanghai");  // UTC+8, no daylight saving
  using std::chrono::seconds;
  struct Case {
    const char* text;
    int64_t unix;  // -1: refused
  } cases[] = {
      {"2026-03-04 10:00:00", 1772589600},
      {"2026-03-04T10:00:00", 1772589600},
      {"2026-03-04T02:00:00Z", 1772589600},
      {"2026-03-04 03:30:00+01:30", 1772589600},
      {"2026-03-03 21:00:00-05:00", 1772589600},
      {"2026-03-04", -1},
      {"2026-13-04 10:00:00", -1},
      {"2026-02-30 10:00:00", -1},
      {"2026-03-04 24:00:00", -1},
      {"2026-03-04 10:00:00 UTC", -1},
      {"2026-03-04 10:00:00+8", -1},
      {"yesterday", -1},
      // The years the clock holds, and no further: a reading outside would wrap around.
      {"2262-04-11 23:47:16Z", 9223372036},
      {"1677-09-21 00:12:44Z", -9223372036},
      {"2262-04-11 23:47:17Z", -1},
      {"2300-01-01 00:00:00", -1},
      {"1677-09-21 00:12:43Z", -1},
      {"1600-01-01 00:00:00", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto now = ParseNow(c.text);
    if (c.unix == -1) {
      EXPECT_FALSE(now.ok());
      continue;
    }
    ASSERT_TRUE(now.ok()) << now.error().message();
    EXPECT_EQ(std::chrono::duration_cast<seconds>(now->time_since_epoch()).count(), c.unix);
  }
  auto far = ParseNow("2300-01-01 00:00:00");
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().message(),
            "--now 2300-01-01 00:00:00: outside the times the clock can hold, 1677-09-21 00:12:44 "
            "UTC to 2262-04-11 23:47:16 UTC");
}

}  // namespace
}  // namespace velmora::app
