#pragma once
// `velmora explain -c FILE JOB.json [--json] [--now TIME]`: what the service would do with one
// job, without doing it. The job runs the service's own road (the same lifecycle, templates,
// column map, selection filter and update documents) against the Redis, MongoDB and platform API
// of the configuration, with three things put in place that read but never write:
//   - the platform client is the service's own, over a transport that sends GET requests as the
//     service does and takes every other request, built whole (token, headers, body), without
//     sending it (platform/api/read_only.h);
//   - the job's commands (completion, failure) are recorded, not sent;
//   - table definitions are read from the cache, a miss from MongoDB without filling the cache;
// and the applied-once record is neither read nor written. What each step did is recorded on the
// job's context (platform/trace) and printed: the templates with their values, the settings
// after templates, the tables read and where from, the table and the columns used, the
// selection filter with each time condition and the clock reading its windows came from, the set
// and increment documents, each request, and the outcome.

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/flow/job.h"
#include "platform/json/json.h"
#include "platform/process/service.h"
#include "velmora/app/injector.h"

namespace velmora::app {

// Exit statuses of the command.
inline constexpr int kExplainCompletes = 0;
inline constexpr int kExplainFails = 1;     // the job would fail
inline constexpr int kExplainUnusable = 2;  // a usage error, a bad job file or configuration

// A job as a file holds it (platform/jobfile: the form the gateway stand-in's job files use,
// "customHeadersRaw" and "variablesRaw" included), read as the stand-in reads it; the type is
// "updateExTableRecord" and the retries 3 unless the file says otherwise. Headers written as an
// object (or its JSON text) must hold "config". Errors name the member that is wrong; a file that
// is not a regular file (a FIFO, a device) is refused before it is opened.
platform::Result<platform::flow::Job> ParseJob(const platform::json::Value& value);
platform::Result<platform::flow::Job> LoadJob(const std::string& path);

// A clock reading as --now takes it: "YYYY-MM-DD hh:mm:ss" (or with "T") on the local wall clock,
// or followed by "Z" or an offset "+hh:mm"/"-hh:mm".
platform::Result<std::chrono::system_clock::time_point> ParseNow(const std::string& text);

struct ExplainOptions {
  std::string config_path;
  std::string job_path;
  // The clock reading of the job (periods, "#$time"); none: the system clock.
  std::optional<std::chrono::system_clock::time_point> now;
};

struct ExplainReport {
  int exit_code = kExplainUnusable;
  // What was seen (ExplainDocument's form); on a usage or configuration error only "error".
  platform::json::Value document = platform::json::Value::object();
};

// Loads the configuration, opens MongoDB and Redis as start-up does, runs the job's road once
// and closes what it opened.
ExplainReport RunExplain(const ExplainOptions& options, const Constructors& make = {});

// The report for a person: one section per step that had something to show, then the outcome.
std::string FormatExplain(const platform::json::Value& document);

// The subcommand as the command line runs it.
platform::process::Subcommand ExplainSubcommand();

}  // namespace velmora::app
