#include "platform/process/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/process/signals.h"

namespace platform::process {
namespace {

// The queue of the running lifecycle, and the fatal line of a fatal stop asked for.
std::mutex stop_mu;
std::shared_ptr<SignalQueue> running_queue;
std::optional<std::string> fatal_line;

}  // namespace

void RequestFatalStop(std::string line) {
  {
    std::lock_guard lock(stop_mu);
    if (running_queue && !fatal_line) {
      fatal_line = std::move(line);
      // Ahead of the signals queued: the stop must end with the fatal line and status 1.
      running_queue->Interrupt();
      return;
    }
  }
  log::Fatalf("{}", line);
}

Result<CleanupFunc> Init(const Context& ctx, const Program& program,
                         const std::vector<Option>& options) {
  Options o;
  for (const auto& apply : options) apply(o);

  const Settings settings = program.load(o);
  // Written before the logging configuration applies, so it always reaches standard error.
  log::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", settings.RunMode,
                              o.Version, static_cast<long>(::getpid()));

  auto logger_cleanup = log::NewLogger(settings.Log);
  if (!logger_cleanup.ok()) return logger_cleanup.error();

  auto service = program.build(ctx);
  if (!service.ok()) return service.error();
  if (service->start) service->start();

  return CleanupFunc([svc = std::move(service).value(), logger = *logger_cleanup] {
    if (svc.drain) svc.drain();
    if (svc.cleanup) svc.cleanup();
    if (logger) logger();
  });
}

Status Run(const Context& ctx, const Program& program, const std::vector<Option>& options) {
  auto signals = SignalQueue::Subscribe({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  {
    std::lock_guard lock(stop_mu);
    running_queue = signals;
  }
  auto cleanup = Init(ctx, program, options);
  if (!cleanup.ok()) return cleanup.error();

  for (;;) {
    int sig = signals->Wait();
    if (sig == SignalQueue::kInterrupted) break;
    log::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) break;
  }
  (*cleanup)();
  {
    std::lock_guard lock(stop_mu);
    if (fatal_line) log::Fatalf("{}", *fatal_line);
  }
  log::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Worker threads may still be unwinding: end without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace platform::process
