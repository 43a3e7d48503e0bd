// devgateway: a stand-in for the workflow engine's gateway, for tests and local runs.
//
//   devgateway [--listen HOST:PORT] [--control HOST:PORT] [--jobs PATH]... [--record FILE]
//              [--ready-file FILE] [--fault METHOD:COUNT[:DELAY_MS[:CODE|lose]]]...
//              [--long-poll-ms N] [--max-job-timeout-ms N] [--max-message-bytes N]
//              [--first-key N] [--tls-cert FILE --tls-key FILE] [--token-key KEY]
//              [--no-job-streams]
//   devgateway submit --control HOST:PORT FILE...
//
// Serving: gRPC on --listen (default 127.0.0.1:26500; port 0 picks one), the HTTP control
// endpoint (control.h) on --control (default 127.0.0.1:0). Jobs are read at start from each
// --jobs file (a job, an array of jobs or {"jobs": [...]}, see JobDraft in gateway.h) or every
// *.json file of a --jobs directory, and can be added later with `submit` or POST /jobs. Every
// call is recorded as one JSON line in --record ("-": standard output; the records are then not
// kept in memory, and GET /records answers none). --fault makes the next COUNT calls of METHOD
// (ActivateJobs, CompleteJob, FailJob, Topology) fail with CODE (default UNAVAILABLE; also
// RESOURCE_EXHAUSTED, ...), or with "lose" carries out the next COUNT commands and loses their
// answer, and delays every answer of METHOD by DELAY_MS. --max-job-timeout-ms caps the job timeout
// workers ask for; --max-message-bytes bounds each message of an activation's response stream
// (default 4 MB, as the engine's gateway). --first-key gives the key of the first job added
// without one (default: drawn from the clock); giving the same first key again plays an engine
// whose data is new, which hands out the keys of an earlier one again. --tls-cert and --tls-key
// (PEM files) serve TLS instead of plaintext. --token-key takes only calls carrying an access
// token of the token server stand-in (tools/devauth) given the same key, answering the others
// UNAUTHENTICATED; GET /tokens of the control endpoint counts the calls by token. Job streams
// (StreamActivatedJobs) are served as the engine serves them (see gateway.h); --no-job-streams
// answers them UNIMPLEMENTED, as a gateway without them does. Once listening
// it prints one line, {"control":"HOST:PORT","gateway":"HOST:PORT"}, to standard output and to
// --ready-file, and runs until SIGINT or SIGTERM.
//
// Submitting: sends the jobs of each FILE to a running stand-in and prints the keys given.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "tools/devgateway/control.h"
#include "tools/devgateway/gateway.h"

namespace {

using devgateway::json::Value;
namespace json = platform::json;

int Submit(const std::string& control, const std::vector<std::string>& files) {
  for (const auto& file : files) {
    auto jobs = devgateway::LoadJobs(file);
    if (!jobs.ok()) {
      std::fprintf(stderr, "devgateway: %s\n", jobs.error().message().c_str());
      return 1;
    }
    Value list = Value::array();
    for (const auto& job : *jobs) list.push_back(devgateway::ToJSON(job));
    auto keys = devgateway::SubmitJobs(control, list);
    if (!keys.ok()) {
      std::fprintf(stderr, "devgateway: %s\n", keys.error().message().c_str());
      return 1;
    }
    std::cout << json::Dump(Value(*keys)) << std::endl;
  }
  return 0;
}

bool ParseFault(const std::string& text, std::string& method, devgateway::Fault& fault) {
  auto first = text.find(':');
  if (first == std::string::npos) return false;
  method = text.substr(0, first);
  auto second = text.find(':', first + 1);
  auto third = second == std::string::npos ? second : text.find(':', second + 1);
  try {
    const int count = std::stoi(text.substr(first + 1, second - first - 1));
    fault.unavailable = count;
    if (second != std::string::npos) {
      fault.delay =
          std::chrono::milliseconds(std::stoll(text.substr(second + 1, third - second - 1)));
    }
    if (third != std::string::npos) {
      const std::string kind = text.substr(third + 1);
      if (kind == "lose") {
        fault.unavailable = 0;
        fault.lose_answers = count;
      } else if (auto code = devgateway::CodeByName(kind)) {
        fault.code = *code;
      } else {
        return false;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return !method.empty();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"stand-in for the workflow engine's gateway"};
  std::string listen = "127.0.0.1:26500", control = "127.0.0.1:0", record, ready_file;
  std::vector<std::string> job_paths, faults;
  int64_t long_poll_ms = 10000, max_job_timeout_ms = 0, max_message_bytes = 4 << 20;
  int64_t first_key = 0;
  app.add_option("--listen", listen, "gRPC address HOST:PORT (port 0 picks one)");
  app.add_option("--control", control, "HTTP control address HOST:PORT (port 0 picks one)");
  app.add_option("--jobs", job_paths, "job file or directory of *.json job files");
  app.add_option("--record", record, "file receiving one JSON line per call (- for stdout)");
  app.add_option("--ready-file", ready_file, "file receiving the addresses once listening");
  app.add_option("--fault", faults, "METHOD:COUNT[:DELAY_MS[:CODE|lose]]");
  app.add_option("--max-job-timeout-ms", max_job_timeout_ms, "cap of the job timeout (0: none)");
  app.add_option("--max-message-bytes", max_message_bytes,
                 "largest message of an activation response stream");
  app.add_option("--long-poll-ms", long_poll_ms, "long-poll time for activations asking for 0");
  app.add_option("--first-key", first_key, "key of the first job added without one (0: any)")
      ->check(CLI::NonNegativeNumber);
  std::string tls_cert, tls_key, token_key;
  auto* cert_option = app.add_option("--tls-cert", tls_cert, "serve TLS: certificate chain (PEM)");
  app.add_option("--tls-key", tls_key, "serve TLS: private key (PEM)")->needs(cert_option);
  cert_option->needs("--tls-key");
  app.add_option("--token-key", token_key, "require access tokens signed with this key");
  bool no_job_streams = false;
  app.add_flag("--no-job-streams", no_job_streams, "answer StreamActivatedJobs UNIMPLEMENTED");

  auto* submit = app.add_subcommand("submit", "send jobs to a running stand-in");
  std::string submit_control;
  std::vector<std::string> submit_files;
  submit->add_option("--control", submit_control, "control address HOST:PORT")->required();
  submit->add_option("files", submit_files, "job files")->required();

  CLI11_PARSE(app, argc, argv);
  if (*submit) return Submit(submit_control, submit_files);

  // Signals are taken by sigwait below; block them before any task starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::ofstream record_file;
  std::mutex record_mu;
  std::ostream* record_out = nullptr;
  if (record == "-") {
    record_out = &std::cout;
  } else if (!record.empty()) {
    record_file.open(record, std::ios::app);
    if (!record_file) {
      std::fprintf(stderr, "devgateway: cannot open %s\n", record.c_str());
      return 1;
    }
    record_out = &record_file;
  }

  devgateway::DevGateway::Options options;
  options.default_request_timeout = std::chrono::milliseconds(long_poll_ms);
  options.max_job_timeout = std::chrono::milliseconds(max_job_timeout_ms);
  options.max_message_bytes = static_cast<std::size_t>(max_message_bytes);
  options.first_key = first_key;
  options.tls_certificate_file = tls_cert;
  options.tls_key_file = tls_key;
  options.token_key = token_key;
  options.streams_unimplemented = no_job_streams;
  if (record_out) {
    // Streamed to the file and not kept: a long run makes hundreds of thousands of records.
    options.keep_records = false;
    options.record_sink = [&](const Value& r) {
      std::lock_guard lock(record_mu);
      *record_out << json::Dump(r) << '\n';
      record_out->flush();
    };
  }
  devgateway::DevGateway gateway(options);

  for (const auto& text : faults) {
    std::string method;
    devgateway::Fault fault;
    if (!ParseFault(text, method, fault)) {
      std::fprintf(stderr, "devgateway: bad --fault %s\n", text.c_str());
      return 1;
    }
    gateway.SetFault(method, fault);
  }
  for (const auto& path : job_paths) {
    auto jobs = devgateway::LoadJobs(path);
    if (!jobs.ok()) {
      std::fprintf(stderr, "devgateway: %s\n", jobs.error().message().c_str());
      return 1;
    }
    gateway.AddJobs(std::move(*jobs));
  }

  if (auto s = gateway.Serve(listen); !s.ok()) {
    std::fprintf(stderr, "devgateway: %s\n", s.message().c_str());
    return 1;
  }
  devgateway::ControlServer control_server(gateway);
  auto colon = control.rfind(':');
  int control_port = 0;
  try {
    control_port = colon == std::string::npos ? 0 : std::stoi(control.substr(colon + 1));
  } catch (const std::exception&) {
    std::fprintf(stderr, "devgateway: bad --control %s\n", control.c_str());
    return 1;
  }
  std::string control_host = colon == std::string::npos ? control : control.substr(0, colon);
  if (auto s = control_server.Start(control_host, control_port); !s.ok()) {
    std::fprintf(stderr, "devgateway: %s\n", s.message().c_str());
    return 1;
  }

  std::string ready =
      json::Dump(Value{{"gateway", gateway.address()},
                       {"control", control_host + ":" + std::to_string(control_server.port())}});
  if (!ready_file.empty()) {
    // Written whole under another name first, so a reader never sees half a line.
    std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << ready << "\n";
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  {
    std::lock_guard lock(record_mu);
    std::cout << ready << std::endl;
  }

  int sig = 0;
  sigwait(&signals, &sig);
  control_server.Stop();
  gateway.Stop();
  return 0;
}
