// devapi: stand-in for the platform's REST services (routes and control endpoint: server.h).
//
//   devapi [--host H] [--port P] [--mongo URI] [--redis HOST:PORT] [--record FILE] [--no-store]
//          [--fail-count N --fail-status S --fail-body B --fail-path SUB]
//          [--fail-body-bytes B | --fail-endless] [--delay-ms D]
//          [--ready-file FILE]
//
// Port 0 (the default) picks a free port. Once listening it prints {"api":"HOST:PORT"}, with the
// port actually bound, to standard output and to --ready-file, and runs until SIGINT or SIGTERM.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "platform/mongo/client.h"
#include "platform/redis/redis.h"
#include "tools/devapi/server.h"

int main(int argc, char** argv) {
  CLI::App app{"stand-in for the platform's REST services"};
  std::string host = "127.0.0.1", mongo_uri, redis_addr, record, ready_file;
  int port = 0, threads = 32;
  bool no_store = false;
  devapi::Fault fault;
  int64_t delay_ms = 0, fault_delay_ms = 0;
  app.add_option("--host", host, "address to listen on");
  app.add_option("--port", port, "port to listen on (0 picks a free one)");
  app.add_option("--mongo", mongo_uri, "MongoDB connection string");
  app.add_option("--redis", redis_addr,
                 "Redis HOST:PORT holding the hash authToken (none: tokens "
                 "are not checked)");
  app.add_option("--record", record, "file receiving one JSON line per request");
  app.add_flag("--no-store", no_store, "answer writes without changing MongoDB");
  app.add_option("--fail-count", fault.count, "answer the next N requests with --fail-status");
  app.add_option("--fail-status", fault.status, "status of the failing answers");
  app.add_option("--fail-body", fault.body, "body of the failing answers");
  app.add_option("--fail-path", fault.path, "only requests whose path contains this text fail");
  app.add_option("--fail-delay-ms", fault_delay_ms, "delay of the failing answers");
  app.add_option("--fail-body-bytes", fault.body_bytes,
                 "the failing answers' body is this many bytes (--fail-body repeated)");
  app.add_flag("--fail-endless", fault.endless, "the failing answers' body never ends");
  app.add_option("--delay-ms", delay_ms, "delay of every answer");
  app.add_option("--threads", threads, "request threads");
  app.add_option("--ready-file", ready_file, "file receiving the listening line");
  CLI11_PARSE(app, argc, argv);

  // Stop signals are taken by sigwait below, on the main thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  devapi::Options opts;
  opts.host = host;
  opts.port = port;
  opts.record_file = record;
  opts.no_store = no_store;
  opts.delay = std::chrono::milliseconds(delay_ms);
  opts.threads = threads;
  if (fault.count > 0) {
    fault.delay = std::chrono::milliseconds(fault_delay_ms);
    opts.faults.push_back(fault);
  }

  platform::CleanupFunc mongo_cleanup, redis_cleanup;
  if (!mongo_uri.empty()) {
    platform::config::Mongo cfg;
    cfg.Addr = mongo_uri;
    auto m = platform::mongo::NewMongoDB(cfg);
    mongo_cleanup = m.cleanup;
    if (!m.status.ok()) {
      std::fprintf(stderr, "devapi: %s\n", m.status.message().c_str());
      if (mongo_cleanup) mongo_cleanup();
      return 1;
    }
    opts.mongo = m.client;
  }
  if (!redis_addr.empty()) {
    platform::config::Redis cfg;
    cfg.Addrs = {redis_addr};
    auto r = platform::redis::NewRedisDB(cfg);
    redis_cleanup = r.cleanup;
    if (!r.status.ok()) {
      std::fprintf(stderr, "devapi: %s\n", r.status.message().c_str());
      if (redis_cleanup) redis_cleanup();
      if (mongo_cleanup) mongo_cleanup();
      return 1;
    }
    opts.redis = r.client;
  }

  devapi::Server server(opts);
  auto bound = server.Start();
  if (!bound.ok()) {
    std::fprintf(stderr, "devapi: %s\n", bound.error().message().c_str());
    return 1;
  }
  // The port actually bound (the one asked for, or the one port 0 picked).
  std::string line = "{\"api\":\"" + host + ":" + std::to_string(*bound) + "\"}";
  if (!ready_file.empty()) {
    // Written whole under another name first, so a reader never sees half a line.
    std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << line << '\n';
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  std::cout << line << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  if (redis_cleanup) redis_cleanup();
  if (mongo_cleanup) mongo_cleanup();
  return 0;
}
