#include "platform/process/command_line.h"

#include <absl/synchronization/mutex.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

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

  // Each subcommand takes -c/--conf of its own (the service's, before the subcommand's name, is
  // taken too) and its arguments; unlike the service, anything else it is given is refused.
  struct Parsed {
    const Subcommand* command = nullptr;
    CLI::App* app = nullptr;
    std::string conf;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;
  };
  std::vector<Parsed> subcommands(program.subcommands.size());
  for (std::size_t i = 0; i < program.subcommands.size(); ++i) {
    const Subcommand& command = program.subcommands[i];
    Parsed& parsed = subcommands[i];
    parsed.command = &command;
    parsed.app = cli.add_subcommand(command.name, command.usage);
    parsed.app->allow_extras(false);
    parsed.app->add_option("-c,--conf", parsed.conf, "配置文件(.json,.yaml,.toml)");
    for (const Subcommand::Argument& a : command.arguments) {
      CLI::Option* option = nullptr;
      if (a.kind == Subcommand::Argument::Kind::kFlag) {
        option = parsed.app->add_flag(a.name, parsed.flags[a.name], a.description);
      } else {
        option = parsed.app->add_option(a.name, parsed.values[a.name], a.description);
      }
      if (a.required) option->required();
    }
  }
  auto chosen = [&]() -> Parsed* {
    for (Parsed& parsed : subcommands) {
      if (parsed.app->parsed()) return &parsed;
    }
    return nullptr;
  };

  try {
    cli.parse(argc, argv);
    for (const auto& extra : cli.remaining()) {
      if (extra.size() > 1 && extra[0] == '-') {
        throw CLI::ExtrasError(fmt::format("flag provided but not defined: {}", extra),
                               CLI::ExitCodes::ExtrasError);
      }
    }
  } catch (const CLI::CallForHelp&) {
    Parsed* sub = chosen();
    std::cout << (sub ? sub->app->help() : cli.help()) << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    // A subcommand's usage error ends with status 2, as its own failures are told apart from
    // the faults it reports.
    if (Parsed* sub = chosen()) {
      std::cerr << "Incorrect Usage. " << e.what() << "\n\n" << sub->app->help() << std::flush;
      return 2;
    }
    std::cerr << "Incorrect Usage. " << e.what() << "\n\n" << cli.help() << std::flush;
    return fail(e.what());
  }
  if (Parsed* sub = chosen()) {
    std::string path = sub->conf.empty() ? conf : sub->conf;
    if (path.empty()) {
      std::cerr << "Required flag \"conf\" not set\n\n" << sub->app->help() << std::flush;
      return 2;
    }
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : sub->values) {
      if (sub->app->count(name) > 0) values[name] = value;
    }
    for (const auto& [name, on] : sub->flags) {
      if (on) values[name] = "true";
    }
    Options options;
    for (const Option& o : {SetConfigFile(path), SetVersion(program.version)}) o(options);
    return sub->command->run(ctx, options, values);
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
