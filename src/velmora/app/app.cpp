/*
 * Takes the service from its command line to its exit. Main parses the flags and calls Run, which
 * subscribes to the signals and calls Init; Init loads the configuration, sets up logging, then
 * builds and starts the service. Init hands back one cleanup function, which Run calls once a
 * stopping signal arrives. A failed start travels back as a Status and becomes exit code 1, while
 * a normal stop ends the process inside Run.
 */
#include "velmora/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/log/log.h"
#include "velmora/app/signals.h"
#include "velmora/config/config.h"

namespace velmora::app {

namespace log = platform::log;
using platform::CleanupFunc;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}

Result<CleanupFunc> Init(const Context& ctx, const ServiceBuilder& build,
                         const std::vector<Option>& options) {
  Options o;
  // Applied in order, so a later option overrides an earlier one for the same field.
  for (const auto& apply : options) apply(o);

  config::MustLoad({o.ConfigFile});
  const config::Config& cfg = config::C();
  config::PrintWithJSON(cfg);
  // Written before the logging configuration applies, so it always reaches standard error.
  log::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", cfg.RunMode,
                              o.Version, static_cast<long>(::getpid()));

  auto logger_cleanup = log::NewLogger(cfg.Log);
  if (!logger_cleanup.ok()) return logger_cleanup.error();

  auto service = build(ctx, cfg);
  if (!service.ok()) return service.error();
  if (service->start) service->start();

  // The lambda keeps the service alive until shutdown. Draining comes before cleanup, and the
  // logger goes last so that both can still log. Each step is optional and tested first.
  return CleanupFunc([svc = std::move(service).value(), logger = *logger_cleanup] {
    if (svc.drain) svc.drain();
    if (svc.cleanup) svc.cleanup();
    if (logger) logger();
  });
}

Status Run(const Context& ctx, const ServiceBuilder& build, const std::vector<Option>& options) {
  // Subscribed before Init, so the signals are already covered while the service is starting.
  auto signals = SignalQueue::Subscribe({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  auto cleanup = Init(ctx, build, options);
  if (!cleanup.ok()) return cleanup.error();

  for (;;) {
    int sig = signals->Wait();
    log::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    // SIGHUP is logged and otherwise ignored; the other three signals end the loop.
    if (sig != SIGHUP) break;
  }
  (*cleanup)();
  log::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Worker threads may still be unwinding: end without running static destructors under them.
  std::fflush(nullptr);
  // _Exit does not flush stdio buffers itself, hence the fflush before it.
  std::_Exit(0);
}

int Main(int argc, char** argv, ServiceBuilder build) {
  log::SetVersion(kVersion);
  const Context ctx = log::WithTag(Context::Background(), "__main__");
  auto fail = [&](const std::string& message) {
    log::WithContext(ctx).Errorf("{}", message);
    return 1;
  };

  CLI::App cli("更新工作表记录服务", kName);
  cli.set_help_flag("-h,--help", "show help");
  cli.set_version_flag("-v,--version", fmt::format("{} version {}", kName, kVersion),
                       "print the version");
  std::string conf;
  CLI::Option* conf_option = cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");
  // Positional arguments are ignored; unknown options are usage errors (checked below).
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
    for (const auto& extra : cli.remaining()) {
      // "-x" is refused, while "-" alone has size 1 and passes as a positional argument. The
      // exception is a ParseError, so the handler below prints the usage.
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

  Status status = Run(ctx, build, {SetConfigFile(conf), SetVersion(kVersion)});
  // Run returns only when start-up failed.
  return fail(status.ok() ? "start-up ended without an error" : status.message());
}

}  // namespace velmora::app
