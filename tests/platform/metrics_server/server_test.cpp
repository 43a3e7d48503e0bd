#include "platform/metrics_server/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/registry.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/text.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"

namespace platform::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body, content_type;
};

Answer Get(const std::string& address, const std::string& path) {
  const auto colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  auto r = client.Get(path);
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

config::Metrics Section(const std::string& addr) {
  config::Metrics section;
  section.Addr = addr;
  return section;
}

OpenedServer Open(const std::string& addr = "127.0.0.1:0") {
  auto opened = NewServer(Section(addr));
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  return opened.ok() ? std::move(opened).value() : OpenedServer{};
}

// The three endpoints over real HTTP.
TEST(MetricsServer, ServesMetricsAndHealth) {
  OpenedServer opened = Open();
  ASSERT_TRUE(opened.server);
  const std::string address = opened.server->address();
  EXPECT_THAT(address, StartsWith("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0") << "the port the system chose";

  Global().activated(Road::kStream).Inc(3);
  Answer metrics = Get(address, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.content_type, StartsWith("text/plain"));
  // The registry, in the text format, and the process collector.
  EXPECT_THAT(metrics.body, HasSubstr("# TYPE platform_jobs_activated_total counter\n"));
  EXPECT_THAT(metrics.body, HasSubstr("\nplatform_job_failures_total{stage=\"templates\"} "));
  EXPECT_THAT(metrics.body, HasSubstr("\nprocess_open_fds "));
  EXPECT_THAT(metrics.body, HasSubstr("\nprocess_cpu_seconds_total "));
  std::smatch m;
  const std::string body = metrics.body;
  ASSERT_TRUE(std::regex_search(
      body, m, std::regex("\nplatform_jobs_activated_total\\{road=\"stream\"\\} ([0-9.e+]+)")));
  EXPECT_GE(std::stod(m[1]), 3);

  Health& health = *opened.server->health();
  for (const char* path : {"/healthz", "/readyz"}) {
    Answer a = Get(address, path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, R"({"status":"ok"})") << path;
    EXPECT_EQ(a.content_type, "application/json") << path;
  }
  health.SetReadiness("redis", [] { return Status(Error("redis: connection refused")); });
  Answer ready = Get(address, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"failed":{"redis":"redis: connection refused"},"status":"failed"})");
  EXPECT_EQ(Get(address, "/healthz").status, 200) << "readiness does not touch liveness";
  // Readiness as gauges, read at the scrape: all of it, and each check.
  struct Gauges {
    std::string ready, redis;
  };
  auto gauges = [&] {
    const std::string text = Get(address, "/metrics").body;
    std::smatch m;
    Gauges g;
    if (std::regex_search(text, m, std::regex("\nplatform_ready ([0-9.e+]+)\n"))) g.ready = m[1];
    if (std::regex_search(
            text, m, std::regex("\nplatform_ready_check\\{check=\"redis\"\\} ([0-9.e+]+)\n"))) {
      g.redis = m[1];
    }
    return g;
  };
  EXPECT_EQ(gauges().ready, "0");
  EXPECT_EQ(gauges().redis, "0");
  health.SetReadiness("mongo", [] { return Status::Ok(); });
  EXPECT_EQ(gauges().ready, "0") << "one failed check is enough";
  health.SetLiveness("worker", [] { return Status(Error("the job worker is closed")); });
  Answer live = Get(address, "/healthz");
  EXPECT_EQ(live.status, 503);
  EXPECT_EQ(live.body, R"({"failed":{"worker":"the job worker is closed"},"status":"failed"})");
  health.SetReadiness("redis", [] { return Status::Ok(); });
  EXPECT_EQ(Get(address, "/readyz").status, 200);
  EXPECT_EQ(gauges().ready, "1");
  EXPECT_EQ(gauges().redis, "1");

  EXPECT_EQ(Get(address, "/other").status, 404);

  // The clean-up closes the listener, even while the server object is still held.
  opened.cleanup();
  EXPECT_EQ(Get(address, "/healthz").status, 0);
  opened.cleanup();  // a second time changes nothing
}

// One answer as read off the wire; header names in lower case.
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool announces_close() const {
    auto it = headers.find("connection");
    return it != headers.end() && it->second == "close";
  }
};

// A TCP connection to the listener, for what an HTTP client library would tidy away: paths sent
// exactly as written, several requests on one connection, clients that send nothing or a byte at
// a time.
class RawConnection {
 public:
  explicit RawConnection(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Reads one answer (status line, headers, a body of Content-Length bytes); nullopt when the
  // connection ends or the answer is not complete within `wait`.
  std::optional<RawAnswer> Read(std::chrono::milliseconds wait) {
    const Clock::time_point until = Clock::now() + wait;
    std::size_t head_end;
    while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(until)) return std::nullopt;
    }
    RawAnswer answer;
    std::istringstream head(buffered_.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("^HTTP/1\\.[01] ([0-9]{3})"))) return std::nullopt;
    answer.status = std::stoi(m[1]);
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answer.headers[name] = std::string(TrimSpace(std::string_view(line).substr(colon + 1)));
    }
    std::size_t length = 0;
    if (auto it = answer.headers.find("content-length"); it != answer.headers.end()) {
      length = std::stoul(it->second);
    } else if (answer.announces_close()) {
      // No length: the body is whatever comes until the connection ends.
      while (Fill(until)) {
      }
      length = buffered_.size() - head_end - 4;
    }
    while (buffered_.size() < head_end + 4 + length) {
      if (!Fill(until)) return std::nullopt;
    }
    answer.body = buffered_.substr(head_end + 4, length);
    buffered_.erase(0, head_end + 4 + length);
    return answer;
  }
  // True when the listener has closed the connection (within `wait`), with nothing more sent.
  bool Ended(std::chrono::milliseconds wait) {
    const Clock::time_point until = Clock::now() + wait;
    while (Fill(until)) {
    }
    return ended_ && buffered_.empty();
  }

 private:
  // Reads what has arrived; false at the end of the connection or at `until`.
  bool Fill(Clock::time_point until) {
    if (fd_ < 0 || ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ended_ = false;
  std::string buffered_;
};

std::string Request(const std::string& path, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: velmora\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

// Only the three paths, exactly as written, are the endpoints; the web server would also have
// served them by prefix, in any letter case, and decoded or normalised.
TEST(MetricsServer, ServesOnlyTheExactPaths) {
  OpenedServer opened = Open();
  ASSERT_TRUE(opened.server);
  const std::pair<const char*, int> cases[] = {
      {"/metrics", 200},     {"/healthz", 200},   {"/readyz", 200},
      {"/metrics?x=1", 200}, {"/METRICS", 404},   {"/Healthz", 404},
      {"//metrics", 404},    {"/./metrics", 404}, {"/x/../healthz", 404},
      {"/healthz%00", 404},  {"/%68ealthz", 404}, {"/healthz/", 404},
      {"/healthz/x", 404},   {"/metricsx", 404},  {"/readyz%2F", 404},
      {"/readyz;x", 404},    {"/", 404},          {"/other", 404},
  };
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    RawConnection conn(opened.server->address());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(Request(path, /*close=*/true)));
    std::optional<RawAnswer> answer = conn.Read(5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, status);
    if (status == 200 && std::string_view(path) != "/metrics?x=1" &&
        std::string_view(path) != "/metrics") {
      EXPECT_EQ(answer->body, R"({"status":"ok"})");
    }
  }
  opened.cleanup();
}

// A client that keeps its connection for the next request gets every answer: the connection
// stays open, or the answer says it will be closed. Sent one after the other and all at once.
TEST(MetricsServer, AnswersEveryRequestOnAKeptConnection) {
  OpenedServer opened = Open();
  ASSERT_TRUE(opened.server);
  const std::vector<std::string> paths = {"/metrics", "/metrics", "/healthz", "/readyz",
                                          "/metrics"};
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "all at once" : "one after the other");
    RawConnection conn(opened.server->address());
    ASSERT_TRUE(conn.connected());
    if (at_once) {
      std::string all;
      for (const auto& path : paths) all += Request(path);
      ASSERT_TRUE(conn.Send(all));
    }
    for (const auto& path : paths) {
      SCOPED_TRACE(path);
      if (!at_once) {
        ASSERT_TRUE(conn.Send(Request(path)));
      }
      std::optional<RawAnswer> answer = conn.Read(5s);
      ASSERT_TRUE(answer.has_value()) << "the connection ended without an answer";
      EXPECT_EQ(answer->status, 200);
      EXPECT_FALSE(answer->announces_close()) << "the client asked to keep the connection";
    }
    // A refused path ends the connection, and says so.
    ASSERT_TRUE(conn.Send(Request("/nosuch")));
    std::optional<RawAnswer> refused = conn.Read(5s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 404);
    if (!refused->announces_close()) {
      ASSERT_TRUE(conn.Send(Request("/healthz")));
      std::optional<RawAnswer> after = conn.Read(5s);
      ASSERT_TRUE(after.has_value()) << "closed without saying so";
      EXPECT_EQ(after->status, 200);
    } else {
      EXPECT_TRUE(conn.Ended(5s));
    }
  }
  opened.cleanup();
}

// The probes are answered while slow or idle clients hold connections: each connection holds a
// worker of the web server until it ends, and two of them used to silence the probes for half a
// minute, long enough for a liveness probe to restart a healthy service.
TEST(MetricsServer, ProbesAnswerWhileSlowClientsHoldConnections) {
  // Answered at once when a worker is free; generous for a loaded machine.
  constexpr auto kProbeBound = 1000ms;
  constexpr int kClients = 16;
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "clients sending a byte a second" : "idle connections");
    OpenedServer opened = Open();
    ASSERT_TRUE(opened.server);
    const std::string address = opened.server->address();
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawConnection>(address));
      ASSERT_TRUE(clients.back()->connected());
    }
    std::atomic<bool> stop{false};
    std::thread trickler;
    if (trickle) {
      trickler = std::thread([&] {
        const std::string request = Request("/metrics");
        for (std::size_t i = 0; i < request.size() && !stop; ++i) {
          for (auto& client : clients) client->Send(request.substr(i, 1));
          for (int tick = 0; tick < 10 && !stop; ++tick) std::this_thread::sleep_for(100ms);
        }
      });
    }
    // Let the web server take up the clients' connections first.
    std::this_thread::sleep_for(500ms);
    for (int round = 0; round < 3; ++round) {
      for (const char* path : {"/healthz", "/readyz"}) {
        SCOPED_TRACE(path);
        const Clock::time_point start = Clock::now();
        RawConnection probe(address);
        ASSERT_TRUE(probe.connected());
        ASSERT_TRUE(probe.Send(Request(path, /*close=*/true)));
        std::optional<RawAnswer> answer = probe.Read(5s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        ASSERT_TRUE(answer.has_value()) << "no answer within 5 s";
        EXPECT_EQ(answer->status, 200);
        EXPECT_LE(took, kProbeBound);
      }
      std::this_thread::sleep_for(1s);
    }
    stop = true;
    if (trickler.joinable()) trickler.join();
    clients.clear();
    opened.cleanup();
  }
}

TEST(MetricsServer, AddressErrors) {
  struct Case {
    std::string addr;
    std::string error;
  };
  const Case cases[] = {
      {"", "metrics.addr: \"\" is not host:port"},
      {"9464", "metrics.addr: \"9464\" is not host:port"},
      {":9464", "metrics.addr: \":9464\" is not host:port"},
      {"127.0.0.1:", "metrics.addr: the port of \"127.0.0.1:\" must be a number from 0 to 65535"},
      {"127.0.0.1:http",
       "metrics.addr: the port of \"127.0.0.1:http\" must be a number from 0 to 65535"},
      {"127.0.0.1:70000",
       "metrics.addr: the port of \"127.0.0.1:70000\" must be a number from 0 to 65535"},
      {"127.0.0.1:-1",
       "metrics.addr: the port of \"127.0.0.1:-1\" must be a number from 0 to 65535"},
      {"256.0.0.1:0", "metrics listener on 256.0.0.1:0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto opened = NewServer(Section(c.addr));
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error().message(), StartsWith(c.error));
  }
}

TEST(MetricsServer, PortInUse) {
  OpenedServer first = Open();
  ASSERT_TRUE(first.server);
  auto second = NewServer(Section(first.server->address()));
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(),
              StartsWith("metrics listener on " + first.server->address() + ": "));
  EXPECT_EQ(Get(first.server->address(), "/healthz").status, 200) << "the first one still serves";
  first.cleanup();
}

// Every metric of the registry follows Prometheus' naming: the prefix, base units in the name,
// counters ending in "_total", and only labels whose values come from small fixed sets.
TEST(Instruments, NamesFollowPrometheusConventions) {
  const Instruments& in = Global();
  // Series with labels known only when counting.
  in.api_requests.With({"ext", "PATCH", "2xx"}).Inc();
  in.api_duration.With({"ext", "PATCH"}).Observe(0.002);
  const std::set<std::string> bounded_labels = {"outcome", "stage",        "reason",  "service",
                                                "method",  "status_class", "command", "result",
                                                "restore", "road"};
  int families = 0;
  for (const auto& family : Registry()->Collect()) {
    SCOPED_TRACE(family.name);
    ++families;
    EXPECT_THAT(family.name, StartsWith("platform_"));
    EXPECT_TRUE(std::regex_match(family.name, std::regex("[a-z_]+"))) << family.name;
    EXPECT_FALSE(family.help.empty());
    switch (family.type) {
      case prometheus::MetricType::Counter:
        EXPECT_TRUE(family.name.ends_with("_total"));
        break;
      case prometheus::MetricType::Histogram:
        EXPECT_TRUE(family.name.ends_with("_seconds"));
        break;
      case prometheus::MetricType::Gauge:
        EXPECT_FALSE(family.name.ends_with("_total"));
        break;
      default:
        ADD_FAILURE() << "unexpected type";
    }
    for (const auto& metric : family.metric) {
      for (const auto& label : metric.label) {
        EXPECT_EQ(bounded_labels.count(label.name), 1u) << label.name;
      }
    }
  }
  EXPECT_GE(families, 18);
  // Set before the first use, the prefix holds; a different one afterwards is refused.
  EXPECT_TRUE(SetPrefix("platform"));
  EXPECT_FALSE(SetPrefix("other"));
}

TEST(Instruments, StatusClasses) {
  const std::pair<int, const char*> cases[] = {
      {100, "1xx"}, {200, "2xx"}, {204, "2xx"}, {302, "3xx"},   {404, "4xx"},
      {503, "5xx"}, {599, "5xx"}, {0, "error"}, {600, "error"}, {99, "error"}};
  for (const auto& [status, cls] : cases) EXPECT_EQ(StatusClass(status), cls) << status;
}

}  // namespace
}  // namespace platform::metrics
