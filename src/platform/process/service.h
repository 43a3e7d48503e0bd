#pragma once
// The contract between the process lifecycle and the service it runs.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/config/sections.h"

namespace platform::process {

// Start-up options, filled by Option functions in the order given.
struct Options {
  std::string ConfigFile;
  std::string Version;
  std::string Dir;  // declared for the platform's services; not used by the lifecycle
};
using Option = std::function<void(Options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// What the object graph hands back to the lifecycle.
struct Service {
  std::function<void()> start;  // opens the job worker; does not block
  std::function<void()> drain;  // stop activating and wait for jobs being handled (may be empty)
  CleanupFunc cleanup;          // closes connections in reverse order of creation
};

// The part of a service's configuration that the lifecycle itself reads.
struct Settings {
  std::string RunMode;  // shown in the start-up line
  config::Log Log;      // applied once the start-up line is written
};

// A further road of the command line, run instead of the service ("<name> check -c FILE"): it
// takes -c/--conf like the service, and the arguments listed here.
struct Subcommand {
  struct Argument {
    enum class Kind {
      kOption,     // "--project ID": a text value
      kFlag,       // "--json": present or not; its value is "true" when present
      kPositional  // a text value by its place
    };
    Kind kind = Kind::kOption;
    std::string name;  // "--project", "--json", "job"
    std::string description;
    bool required = false;
  };
  std::string name;
  std::string usage;
  std::vector<Argument> arguments;
  // Runs with the configuration path in options.ConfigFile and the values given (by argument
  // name; absent when not given); returns the process's exit status.
  std::function<int(const Context& ctx, const Options& options,
                    const std::map<std::string, std::string>& values)>
      run;
};

// One service as the lifecycle runs it.
struct Program {
  std::string name;     // the command's name, as in "<name> version <version>"
  std::string usage;    // the line under the name in the help text
  std::string version;  // the program version, also the "version" field of context-bound lines
  // Loads the configuration file named by options.ConfigFile into the service's record, ending
  // the process with status 1 when it cannot be read or decoded, and prints it when the
  // configuration asks for that.
  std::function<Settings(const Options&)> load;
  // Builds the object graph from the loaded configuration.
  std::function<Result<Service>(const Context&)> build;
  // Further roads of the command line; the service itself runs when none is named.
  std::vector<Subcommand> subcommands;
};

}  // namespace platform::process
