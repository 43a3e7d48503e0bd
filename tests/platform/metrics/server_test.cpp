/*
 * Tests the metrics listener from outside, through real HTTP requests to a port on the local
 * machine, and then the instruments it exports. Open starts a server on a free port, Get fetches
 * one path, and the tests change the server's Health between requests to see the answers follow.
 * The instruments and their registry are global to the process, so counts carry over between tests
 * and assertions on them use lower bounds. Tests that open a server end by calling its cleanup.
 */
#include "platform/metrics/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <prometheus/registry.h>

#include <regex>
#include <set>

#include "platform/json/json.h"
#include "platform/metrics/metrics.h"

namespace platform::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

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

// Port 0 asks the system for a free port, so tests do not collide on a fixed one. EXPECT does not
// stop the test on failure, and the result is then an empty OpenedServer; callers must assert that
// server is set before using it.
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

  // The counter is shared by the whole process and may already hold a count, so the value is
  // checked below as at least 3, not exactly 3.
  Global().jobs_activated.Inc(3);
  Answer metrics = Get(address, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.content_type, StartsWith("text/plain"));
  // The registry, in the text format, and the process collector.
  EXPECT_THAT(metrics.body, HasSubstr("# TYPE platform_jobs_activated_total counter\n"));
  // The leading newline ties the match to the start of a line, so HELP and TYPE lines do not
  // count. Nothing in this test records a template failure, yet the series must be present.
  EXPECT_THAT(metrics.body, HasSubstr("\nplatform_job_failures_total{stage=\"templates\"} "));
  EXPECT_THAT(metrics.body, HasSubstr("\nprocess_open_fds "));
  EXPECT_THAT(metrics.body, HasSubstr("\nprocess_cpu_seconds_total "));
  std::smatch m;
  // The match results point into this string, so it has to outlive the use of m[1].
  const std::string body = metrics.body;
  ASSERT_TRUE(
      std::regex_search(body, m, std::regex("\nplatform_jobs_activated_total ([0-9.e+]+)")));
  EXPECT_GE(std::stod(m[1]), 3);

  // The checks are set while the server is already answering, and each change must show in the
  // next request.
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
  health.SetLiveness("worker", [] { return Status(Error("the job worker is closed")); });
  Answer live = Get(address, "/healthz");
  EXPECT_EQ(live.status, 503);
  EXPECT_EQ(live.body, R"({"failed":{"worker":"the job worker is closed"},"status":"failed"})");
  // Setting the same name again replaces the failing check, so readiness recovers while the
  // liveness failure stays in place.
  health.SetReadiness("redis", [] { return Status::Ok(); });
  EXPECT_EQ(Get(address, "/readyz").status, 200);

  EXPECT_EQ(Get(address, "/other").status, 404);

  // The clean-up closes the listener, even while the server object is still held.
  opened.cleanup();
  // Status 0 means that no HTTP answer came at all, unlike the 404 above.
  EXPECT_EQ(Get(address, "/healthz").status, 0);
  opened.cleanup();  // a second time changes nothing
}

TEST(MetricsServer, AddressErrors) {
  struct Case {
    std::string addr;
    std::string error;
  };
  // The first three rows lack a host or a port separator, the next four have a bad port, and the
  // last is well formed but fails at listening, since 256 is too large for an IPv4 part.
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
    // Only the start is compared, because the listener error goes on after its colon with text the
    // table leaves open.
    EXPECT_THAT(opened.error().message(), StartsWith(c.error));
  }
}

TEST(MetricsServer, PortInUse) {
  OpenedServer first = Open();
  ASSERT_TRUE(first.server);
  // Uses the address the first server reports, with its real port; asking for port 0 again would
  // just get another free one.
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
  // The full list of permitted label names. An instrument with a new label fails the test until
  // the name is added here, which is the moment to check that its values are bounded.
  const std::set<std::string> bounded_labels = {"outcome", "stage",        "reason",  "service",
                                                "method",  "status_class", "command", "result"};
  int families = 0;
  for (const auto& family : Registry()->Collect()) {
    SCOPED_TRACE(family.name);
    ++families;
    EXPECT_THAT(family.name, StartsWith("platform_"));
    // The whole name has to match, so a digit or a capital anywhere fails.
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
      // Any other type, such as a summary, fails, so a new kind of metric needs a naming rule here
      // first.
      default:
        ADD_FAILURE() << "unexpected type";
    }
    for (const auto& metric : family.metric) {
      for (const auto& label : metric.label) {
        EXPECT_EQ(bounded_labels.count(label.name), 1u) << label.name;
      }
    }
  }
  // Keeps the loop from passing on an empty or half-filled registry.
  EXPECT_GE(families, 18);
  // Set before the first use, the prefix holds; a different one afterwards is refused.
  EXPECT_TRUE(SetPrefix("platform"));
  EXPECT_FALSE(SetPrefix("other"));
}

// The table covers both sides of each outer edge: 100 and 599 still get a class, while 99 and 600,
// like 0, become "error".
TEST(Instruments, StatusClasses) {
  const std::pair<int, const char*> cases[] = {
      {100, "1xx"}, {200, "2xx"}, {204, "2xx"}, {302, "3xx"},   {404, "4xx"},
      {503, "5xx"}, {599, "5xx"}, {0, "error"}, {600, "error"}, {99, "error"}};
  for (const auto& [status, cls] : cases) EXPECT_EQ(StatusClass(status), cls) << status;
}

}  // namespace
}  // namespace platform::metrics
