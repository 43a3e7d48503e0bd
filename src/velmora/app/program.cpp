/*
 * Fills the record through which the platform's process lifecycle runs this service. load has to
 * run before build: it loads the configuration that config::C() returns, and build hands that same
 * configuration to BuildService.
 */
#include "velmora/app/program.h"

#include "velmora/app/check.h"
#include "velmora/app/explain.h"
#include "velmora/app/injector.h"
#include "velmora/config/config.h"

namespace velmora::app {

platform::process::Program Program() {
  platform::process::Program p;
  p.name = kName;
  p.usage = "更新工作表记录服务";
  p.version = kVersion;
  p.load = [](const platform::process::Options& o) {
    config::MustLoad({o.ConfigFile});
    config::PrintWithJSON();
    return platform::process::Settings{config::C().RunMode, config::C().Log};
  };
  p.build = [](const platform::Context& ctx) { return BuildService(ctx, config::C()); };
  p.subcommands = {CheckSubcommand(), ExplainSubcommand()};
  return p;
}

}  // namespace velmora::app
