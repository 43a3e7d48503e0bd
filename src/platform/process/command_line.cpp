#include "platform/process/command_line.h"

#include <absl/synchronization/mutex.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/process/lifecycle.h"

namespace platform::process {

void ReadTimeZoneOnce() {
  if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
}

int Main(int argc, char** argv, const Program& program) {
  // The system's Abseil is built with its debug checks on: every absl::Mutex (gRPC locks one
  // several times per call) is then entered into a process-wide lock-order graph behind one global
  // lock. That check belongs in debug builds; a running service pays for it on every job.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  ReadTimeZoneOnce();
  log::SetVersion(program.version);
  // Every metric of the service is named after it: "<name>_jobs_activated_total".
  metrics::SetPrefix(program.name);
  const Context ctx = log::WithTag(Context::Background(), "__main__");
  // Why the process ends always reaches standard error, where a supervisor (systemd's journal,
  // supervisord's stderr log) shows it: as the error line when the log goes there and its level
  // shows errors, as a plain line otherwise (a log in a file or on standard output, or level 0).
  auto fail = [&](const std::string& message) {
    log::WithContext(ctx).Errorf("{}", message);
    if (!log::Enabled(log::kError) || !log::WritesToStderr()) log::Plain(message);
    return 1;
  };

  CLI::App cli(program.usage, program.name);
  cli.set_help_flag("-h,--help", "show help");
  cli.set_version_flag("-v,--version", fmt::format("{} version {}", program.name, program.version),
                       "print the version");
  std::string conf;
  CLI::Option* conf_option = cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");
  // Positional arguments are ignored; unknown options are usage errors (checked below).
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
    for (const auto& extra : cli.remaining()) {
      if (extra.size() > 1 && extra[0] == '-') {
        throw CLI::ExtrasError(fmt::format("flag provided but not defined: {}", extra),
                               CLI::ExitCodes::ExtrasError);
      }
    }
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help() << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Incorrect Usage. " << e.what() << "\n\n" << cli.help() << std::flush;
    return fail(e.what());
  }
  if (conf_option->count() == 0) {
    std::cerr << cli.help() << std::flush;
    return fail("Required flag \"conf\" not set");
  }

  Status status = Run(ctx, program, {SetConfigFile(conf), SetVersion(program.version)});
  // Run returns only when start-up failed.
  return fail(status.ok() ? "start-up ended without an error" : status.message());
}

}  // namespace platform::process
