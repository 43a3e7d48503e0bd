// The parts of `velmora explain` that need no server: the job file it takes and the clock
// reading of --now. The whole command runs against the stand-ins in the service suite, where its
// predictions are compared with what the service sends.

#include "velmora/app/explain.h"

#include <gtest/gtest.h>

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

  velmora::testing::TempDir dir;
  const std::string path = dir.path() + "/job.json";
  std::ofstream(path) << "{ not json";
  auto loaded = LoadJob(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message().find(path + ": no JSON"), std::string::npos);
  EXPECT_FALSE(LoadJob(dir.path() + "/missing.json").ok());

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
      {config, dir.File("missing.json"), dir.File("missing.json") + ": open "},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto now = ParseNow(c.text);
    if (c.unix < 0) {
      EXPECT_FALSE(now.ok());
      continue;
    }
    ASSERT_TRUE(now.ok()) << now.error().message();
    EXPECT_EQ(std::chrono::duration_cast<seconds>(now->time_since_epoch()).count(), c.unix);
  }
}

}  // namespace
}  // namespace velmora::app
