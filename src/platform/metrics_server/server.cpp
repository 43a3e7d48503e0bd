#include "platform/metrics_server/server.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include <array>
#include <charconv>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/process.h"
#include "platform/metrics/readiness.h"

namespace platform::metrics {
namespace {

// The exposer gives no access to its web server, whose context the health handlers must be
// registered on. civetweb hands the new context to the init_context callback on the thread that
// creates the server, before any request is served: it is caught there.
thread_local const mg_context* t_created = nullptr;
void CatchContext(const mg_context* ctx) { t_created = ctx; }

// The web server gives every connection a worker thread of its own until the connection ends,
// so its settings decide how many slow or idle clients it takes to keep a probe from being
// answered.
//   - Enough workers that a few idle connections (a load balancer's, a stuck scraper's) leave
//     most of them free for the probes.
//   - A short limit on reading a request and on writing its answer: a client that connects and
//     sends nothing, or a byte now and then, gives its worker back within seconds, not the
//     thirty the web server allows by default. A scrape sends its request at once.
//   - Keep-alive: a client that sends its next request on the same connection (Node's default
//     agent, Prometheus between scrapes) gets its answer. Without it the web server closed the
//     connection after each answer without saying so in the answer, and the next request on it
//     failed. An idle kept connection is closed after the same short time; an answer after which
//     the connection is closed (a 404, a client that asked for it) says so.
// Far more connections than workers (thousands) still queue the probes behind them, each for at
// most the time limit: that takes a firewall or a connection limit in front of the listener.
constexpr int kWorkerThreads = 32;
constexpr int kRequestTimeoutMs = 3000;
constexpr int kKeepAliveTimeoutMs = 3000;

// The paths served, exactly as written.
constexpr std::array<std::string_view, 3> kPaths = {"/metrics", "/healthz", "/readyz"};

// The web server matches a handler without regard to case, by prefix ("/metricsx", "/healthz/x")
// and on the decoded, normalised path ("//metrics"; "/healthz%00" decodes to "/healthz" cut at
// its NUL), so all of those were served as the endpoints. Every request is checked here first,
// on its path as sent (the URL is not decoded, see NewServer), and answered 404 unless it names
// one of the endpoints exactly; a query string is not part of the path.
int OnlyExactPaths(mg_connection* conn) {
  const mg_request_info* request = mg_get_request_info(conn);
  const char* path = request != nullptr ? request->local_uri_raw : nullptr;
  if (path != nullptr) {
    for (std::string_view served : kPaths) {
      if (served == path) return 0;  // handled by its handler
    }
  }
  mg_send_http_error(conn, 404, "%s", "Not Found");
  return 404;
}

// "host:port" → port; the host must be present (a numeric address, or "[v6]").
Result<int> ParsePort(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Errorf(ErrorCode::kInvalidArgument, "metrics.addr: \"{}\" is not host:port", addr);
  }
  const std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return Errorf(ErrorCode::kInvalidArgument,
                  "metrics.addr: the port of \"{}\" must be a number from 0 to 65535", addr);
  }
  return value;
}

}  // namespace

struct Server::State {
  // Declared first, destroyed last: the web server's handlers use it until the exposer is gone.
  std::shared_ptr<Health> health = std::make_shared<Health>();
  std::shared_ptr<ProcessCollector> process = std::make_shared<ProcessCollector>();
  // The exposer holds collectables weakly: they live here.
  std::shared_ptr<ReadinessCollector> readiness =
      std::make_shared<ReadinessCollector>(health, Prefix());
  std::string address;
  std::mutex mu;  // guards exposer
  std::unique_ptr<prometheus::Exposer> exposer;
};

namespace {

int Answer(mg_connection* conn, const HealthReport& report) {
  mg_response_header_start(conn, report.status);
  mg_response_header_add(conn, "Content-Type", "application/json", -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  const std::string length = std::to_string(report.body.size());
  mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
  mg_response_header_send(conn);
  const mg_request_info* request = mg_get_request_info(conn);
  if (!request || !request->request_method || std::string_view(request->request_method) != "HEAD") {
    mg_write(conn, report.body.data(), report.body.size());
  }
  return report.status;
}

int Live(mg_connection* conn, void* health) {
  return Answer(conn, static_cast<Health*>(health)->Live());
}

int Ready(mg_connection* conn, void* health) {
  return Answer(conn, static_cast<Health*>(health)->Ready());
}

}  // namespace

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

void Server::Close() {
  std::unique_ptr<prometheus::Exposer> exposer;
  {
    std::lock_guard lock(state_->mu);
    exposer = std::move(state_->exposer);
  }
  // Its destructor stops the web server and waits for the requests being served.
  exposer.reset();
}

const std::string& Server::address() const { return state_->address; }
const std::shared_ptr<Health>& Server::health() const { return state_->health; }

Result<OpenedServer> NewServer(const config::Metrics& section) {
  auto port = ParsePort(section.Addr);
  if (!port.ok()) return port.error();

  auto state = std::make_unique<Server::State>();
  CivetCallbacks callbacks;
  callbacks.init_context = CatchContext;
  callbacks.begin_request = OnlyExactPaths;
  const std::pair<const char*, std::string> settings[] = {
      {"listening_ports", section.Addr},
      {"num_threads", std::to_string(kWorkerThreads)},
      {"request_timeout_ms", std::to_string(kRequestTimeoutMs)},
      {"enable_keep_alive", "yes"},
      {"keep_alive_timeout_ms", std::to_string(kKeepAliveTimeoutMs)},
      // The path as sent reaches OnlyExactPaths: "%00" and the like stay as they are.
      {"decode_url", "no"},
  };
  std::vector<std::string> options;
  for (const auto& [name, value] : settings) {
    options.emplace_back(name);
    options.push_back(value);
  }
  t_created = nullptr;
  try {
    state->exposer = std::make_unique<prometheus::Exposer>(std::move(options), &callbacks);
  } catch (const std::exception& e) {
    return Errorf(ErrorCode::kUnavailable, "metrics listener on {}: {}", section.Addr, e.what());
  }
  mg_context* ctx = const_cast<mg_context*>(std::exchange(t_created, nullptr));
  if (ctx == nullptr) {
    return Errorf("metrics listener on {}: the web server gave no context", section.Addr);
  }
  state->exposer->RegisterCollectable(Registry());
  state->exposer->RegisterCollectable(state->process);
  state->exposer->RegisterCollectable(state->readiness);
  mg_set_request_handler(ctx, "/healthz", Live, state->health.get());
  mg_set_request_handler(ctx, "/readyz", Ready, state->health.get());

  const std::vector<int> ports = state->exposer->GetListeningPorts();
  const std::string host = section.Addr.substr(0, section.Addr.rfind(':'));
  state->address = host + ":" + std::to_string(ports.empty() ? *port : ports.front());

  auto server = std::make_shared<Server>(std::move(state));
  log::Write(log::kInfo, "metrics listening on " + server->address());
  // The clean-up closes the listener even while others still hold the server.
  CleanupFunc cleanup = [server] { server->Close(); };
  return OpenedServer{server, std::move(cleanup)};
}

}  // namespace platform::metrics
