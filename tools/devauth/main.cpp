// devauth: a stand-in for an OAuth 2.0 authorization server, for tests and local runs.
//
//   devauth --client-id ID --client-secret SECRET --key KEY [--listen HOST:PORT]
//           [--lifetime-ms N] [--stated-lifetime S] [--no-expires-in]
//           [--oversized-tokens N --oversized-bytes B] [--ready-file FILE]
//
// Answers the client-credentials grant of the one client on POST /oauth/token with tokens signed
// by KEY (the gateway stand-in, given the same key with --token-key, takes them) that are good
// for --lifetime-ms (default one hour); the answer states --stated-lifetime seconds when given,
// the real lifetime otherwise, and no lifetime at all with --no-expires-in. The first
// --oversized-tokens tokens are padded to --oversized-bytes (a token larger than a gateway takes).
// A wrong client id or secret gets 401. Every token request is
// recorded (GET /requests). Once listening it prints one line, {"auth":"HOST:PORT","url":"..."},
// to standard output and to --ready-file, and runs until SIGINT or SIGTERM.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/devauth/server.h"

int main(int argc, char** argv) {
  CLI::App app{"stand-in for an OAuth 2.0 authorization server"};
  std::string listen = "127.0.0.1:0", ready_file;
  devauth::DevAuth::Options options;
  int64_t lifetime_ms = 3600 * 1000, stated = 0;
  app.add_option("--listen", listen, "address HOST:PORT (port 0 picks one)");
  app.add_option("--client-id", options.client_id, "the client's id")->required();
  app.add_option("--client-secret", options.client_secret, "the client's secret")->required();
  app.add_option("--key", options.key, "the key signing the tokens")->required();
  app.add_option("--lifetime-ms", lifetime_ms, "how long a token is good for")
      ->check(CLI::PositiveNumber);
  app.add_option("--stated-lifetime", stated, "expires_in stated in the answer (0: the real one)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--no-expires-in", options.omit_expires_in, "answer without expires_in");
  app.add_option("--oversized-tokens", options.oversized_tokens,
                 "how many of the first tokens are padded")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--oversized-bytes", options.oversized_bytes, "the size padded tokens reach");
  app.add_option("--ready-file", ready_file, "file receiving the address once listening");
  CLI11_PARSE(app, argc, argv);
  options.lifetime = std::chrono::milliseconds(lifetime_ms);
  options.stated_lifetime = std::chrono::seconds(stated);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const auto colon = listen.rfind(':');
  int port = 0;
  try {
    port = colon == std::string::npos ? 0 : std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    std::fprintf(stderr, "devauth: bad --listen %s\n", listen.c_str());
    return 1;
  }
  const std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  devauth::DevAuth server(options);
  if (auto s = server.Start(host, port); !s.ok()) {
    std::fprintf(stderr, "devauth: %s\n", s.message().c_str());
    return 1;
  }
  const std::string ready = platform::json::Dump(platform::json::Value{
      {"auth", host + ":" + std::to_string(server.port())}, {"url", server.url()}});
  if (!ready_file.empty()) {
    // Written whole under another name first, so a reader never sees half a line.
    const std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << ready << "\n";
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  std::cout << ready << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
