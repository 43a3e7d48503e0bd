#pragma once
// `velmora check -c FILE [--project ID]`: whether an installation can run, in one step and
// before any job arrives. The configuration is loaded as start-up loads it, and what start-up
// refuses in its settings before any connection (StartUpRefuses in check.cpp) ends the check with
// kCheckUnusable; then every dependency is tried once, each with the service's own constructor
// (Constructors) and a short deadline: MongoDB (ping), Redis (ping; on a cluster every master), the
// workflow engine's gateway (its topology; given as long as the service gives a connection to it,
// kGatewayConnectTimeout, and failing at once when the connection is refused), the message broker
// (connect and disconnect), the platform API (its hosts accept a connection; with a project, that
// project's access token is in Redis and has not expired) and the log directory (a probe file is
// written and removed). Nothing else is written anywhere. One line per check, with its time and
// what it saw or why it failed; secrets are masked as in the printed configuration.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/process/service.h"
#include "velmora/app/injector.h"
#include "velmora/config/config.h"

namespace velmora::app {

// Exit statuses of the command.
inline constexpr int kCheckPassed = 0;
inline constexpr int kCheckFailed = 1;    // a dependency check failed
inline constexpr int kCheckUnusable = 2;  // a usage error, or a configuration start-up refuses

struct CheckOptions {
  std::string config_path;
  // Empty: no access token is looked up.
  std::string project;
  // The longest any one check may take, the gateway's at least the service's connection time-out;
  // one that takes longer fails.
  std::chrono::milliseconds deadline{5000};
};

struct CheckResult {
  std::string name;  // "config", "mongo", "redis", "gateway", "mq", "api", "token", "log"
  bool ok = false;
  std::chrono::milliseconds took{0};
  // What the check saw, or why it failed; secrets masked.
  std::string detail;
};

struct CheckReport {
  std::vector<CheckResult> results;
  int exit_code = kCheckPassed;
  // A check that overran its deadline is still running on a task of its own: the process must
  // end without waiting for it.
  bool abandoned = false;
};

// Loads the configuration and runs every check; the dependency checks run at the same time.
CheckReport RunChecks(const CheckOptions& options, const Constructors& make = {});

// One line of the report: "ok    mongo        12ms  ..." or "FAIL  redis         0ms  ...".
std::string FormatCheckLine(const CheckResult& result);
// The last line: "all 7 checks passed" or "2 of 7 checks failed: redis, token".
std::string FormatCheckSummary(const std::vector<CheckResult>& results);

// The values of every setting marked secret (passwords, keys, and the password written into any
// address: Mongo.Addr, Redis.Addrs, MQTT.Host, API.Host, ...), non-empty ones only: what a line
// must never show.
std::vector<std::string> SecretValues(const config::Config& config);
// `text` with every occurrence of each secret replaced by the mask of the printed configuration.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// `text` with every control character (C0, DEL and the C1 controls U+0080 to U+009F) written as
// an escape (\n, \r, \t, \xNN, \u00NN), so that an id, a project or an error text cannot break
// a line of a report into two, or move the cursor of the terminal that shows it.
std::string EscapeControls(std::string_view text);

// `addr` (a mongodb:// connection string) with serverSelectionTimeoutMS set to `ms` unless the
// string sets it already: the driver otherwise waits 10 seconds for a server that is not there.
std::string WithServerSelectionTimeout(const std::string& addr, int64_t ms);

// The subcommand as the command line runs it; prints the report to standard output.
platform::process::Subcommand CheckSubcommand();

}  // namespace velmora::app
