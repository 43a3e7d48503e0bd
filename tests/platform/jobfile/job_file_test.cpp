// The one reader of job files, shared by the gateway stand-in and explain.

#include "platform/jobfile/job_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace platform::jobfile {
namespace {

TEST(JobFile, MembersDefaultsAndRawTexts) {
  // The document below names neither type nor retries, so both must come through from here.
  JobFile defaults;
  defaults.type = "kind";
  defaults.retries = 3;
  // The unknown member "description" must be passed over without an error. The variables hold
  // 9007199254740993, which is 2^53 + 1 and would come back as ...992 if it went through a double.
  auto job = Parse(json::Decode(R"({"key": 7, "bpmnProcessId": "p", "elementId": "e",
      "processInstanceKey": 8, "processDefinitionKey": 9, "processDefinitionVersion": 2,
      "elementInstanceKey": 10, "tenantId": "t", "description": "ignored",
      "customHeaders": {"config": "{}"}, "variables": "{\"v\": 9007199254740993}"})")
                       .value(),
                   defaults);
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->key, 7);
  EXPECT_EQ(job->type, "kind");
  EXPECT_EQ(job->retries, 3);
  EXPECT_EQ(job->bpmnProcessId, "p");
  EXPECT_EQ(job->elementId, "e");
  EXPECT_EQ(job->processInstanceKey, 8);
  EXPECT_EQ(job->processDefinitionKey, 9);
  EXPECT_EQ(job->processDefinitionVersion, 2);
  EXPECT_EQ(job->elementInstanceKey, 10);
  EXPECT_EQ(job->tenantId, "t");
  // An object is encoded again in compact form, so the blank after the colon is gone.
  EXPECT_EQ(job->customHeaders, R"({"config":"{}"})");
  // A JSON text is handed out as it was written.
  EXPECT_EQ(job->variables, R"({"v": 9007199254740993})");

  // Absent and null both give an empty object. The Raw members are handed on unchecked, even
  // "{oops", and win over the plain ones. A Raw text that is empty still counts as given and
  // yields an empty string, while a Raw null does not and lets the plain member through.
  struct Case {
    const char* file;
    std::string headers, variables;
  } cases[] = {
      {"{}", "{}", "{}"},
      {R"({"customHeaders": null, "variables": null})", "{}", "{}"},
      {R"({"customHeadersRaw": "{oops", "variablesRaw": "[1]"})", "{oops", "[1]"},
      {R"({"variables": {"a": 1}, "variablesRaw": ""})", "{}", ""},
      {R"({"variables": {"a": 1}, "variablesRaw": null})", "{}", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto parsed = Parse(json::Decode(c.file).value());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->customHeaders, c.headers);
    EXPECT_EQ(parsed->variables, c.variables);
  }
}

TEST(JobFile, ErrorsNameTheMember) {
  struct Case {
    const char* file;
    // The number 4294967296 is 2^32 and would become 0 if it were simply cut to 32 bits, so it has
    // to be refused. A plain text for variables must itself hold a JSON object, unlike one given
    // through variablesRaw.
    std::string error;  // a part of the message
  } cases[] = {
      {"[1]", "a job must be a JSON object, not array"},
      {R"({"variables": [1]})", "job member \"variables\": an object is needed, not array"},
      {R"({"variables": "text"})", "job member \"variables\": a text that is no JSON object"},
      {R"({"customHeaders": 5})", "job member \"customHeaders\": an object is needed, not number"},
      {R"({"customHeadersRaw": {}})",
       "job member \"customHeadersRaw\": a text is needed, not object"},
      {R"({"retries": "x"})", "retries"},
      {R"({"retries": 4294967296})", "job member \"retries\": 4294967296 does not fit 32 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto parsed = Parse(json::Decode(c.file).value());
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
        << parsed.error().message();
  }
}

// Only regular files are read: a FIFO would block the reader until someone writes into it, a
// device might never end.
TEST(JobFile, ReadsRegularFilesOnly) {
  // Holds the FIFO and the written files; its own path serves as the directory row.
  velmora::testing::TempDir dir;
  const std::string fifo = dir.File("fifo.json");
  // Nobody opens the other end, so a reader that opened the FIFO in blocking mode before checking
  // its kind would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    // The error is the start of the message, path included. The lone brace fits the limit and
    // fails in decoding, whereas big.json has 22 bytes (two brackets and 20 blanks) and fails on
    // its size.
    std::string path, error;
  } cases[] = {
      {fifo, fifo + ": not a regular file (a FIFO)"},
      {dir.path(), dir.path() + ": not a regular file (a directory)"},
      {"/dev/null", "/dev/null: not a regular file (a character device)"},
      {dir.File("missing.json"),
       "open " + dir.File("missing.json") + ": No such file or directory"},
      {dir.Write("bad.json", "{"), dir.File("bad.json") + ": no JSON: "},
      {dir.Write("big.json", "[" + std::string(20, ' ') + "]"),
       dir.File("big.json") + " is larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The limit of 16 bytes applies to each row, but the special files and the missing one must be
    // reported for what they are.
    auto read = ReadDocument(c.path, 16);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message().rfind(c.error, 0), 0u) << read.error().message();
  }
  // Called without a limit, so the default one applies.
  auto good = ReadDocument(dir.Write("good.json", R"({"key": 1})"));
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ((*good)["key"], 1);
}

}  // namespace
}  // namespace platform::jobfile
