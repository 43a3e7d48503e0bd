// What builds the service's client: the libcurl transport with the client's request instruments,
// and the token store over Redis.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/client.h"
#include "platform/api/token_store.h"
#include "platform/http/curl_transport.h"
#include "platform/metrics/metrics.h"

namespace platform::api {
namespace {

// The platform service a URL addresses: the first segment of its path ("ext" of
// "http://host:9000/ext/ext/many/t"); nullopt for any other.
std::optional<Service> ServiceOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(path + 1);
  return ServiceByName(rest.substr(0, rest.find_first_of("/?#")));
}

// The request instruments of each service, method and status class, each made on its first use
// and found by index afterwards: a request costs no lookup by label values.
class RequestInstruments {
 public:
  static constexpr std::size_t kServices = static_cast<std::size_t>(Service::kDataSource) + 2;
  static constexpr std::size_t kMethods = static_cast<std::size_t>(Method::kDelete) + 1;

  void Count(std::optional<Service> service, Method method, int status, double seconds) {
    const std::size_t s = service ? static_cast<std::size_t>(*service) : kServices - 1;
    const std::size_t m = static_cast<std::size_t>(method);
    const std::size_t c = metrics::StatusClassIndex(status);
    if (s >= kServices || m >= kMethods) return;
    // The label values of a slot are made once, when it is first used.
    auto labels = [&] {
      return std::vector<std::string>{std::string(service ? ServiceName(*service) : "other"),
                                      std::string(MethodName(method))};
    };
    Slot<metrics::Counter>& count = counts_[s][m][c];
    std::call_once(count.made, [&] {
      std::vector<std::string> values = labels();
      values.emplace_back(metrics::StatusClass(status));
      count.handle = metrics::Global().api_requests.With(values);
    });
    count.handle.Inc();
    Slot<metrics::Histogram>& time = durations_[s][m];
    std::call_once(time.made, [&] { time.handle = metrics::Global().api_duration.With(labels()); });
    time.handle.Observe(seconds);
  }

 private:
  template <class Handle>
  struct Slot {
    std::once_flag made;
    Handle handle;
  };
  std::array<std::array<std::array<Slot<metrics::Counter>, metrics::kStatusClasses>, kMethods>,
             kServices>
      counts_;
  std::array<std::array<Slot<metrics::Histogram>, kMethods>, kServices> durations_;
};

RequestInstruments& Requests() {
  static auto* instruments = new RequestInstruments();  // used by threads until the process ends
  return *instruments;
}

}  // namespace

std::shared_ptr<http::Transport> NewTransport() {
  return std::make_shared<http::CurlTransport>([](const Request& request,
                                                  const Result<Response>& answer,
                                                  std::chrono::duration<double> took) {
    // An answer that fails its request counts as none (status 0: "error").
    const int status = answer.ok() && AnswerStands(request, *answer) ? answer->status : 0;
    Requests().Count(ServiceOfURL(request.url), request.method, status, took.count());
  });
}

std::shared_ptr<Client> NewClient(const config::API& section, std::shared_ptr<redis::Client> redis,
                                  Headers fixed_headers, DefaultHosts default_hosts,
                                  std::function<int64_t()> now) {
  return std::make_shared<Client>(Config::FromSection(section), NewTransport(),
                                  std::make_shared<TokenStore>(std::move(redis), std::move(now)),
                                  std::move(fixed_headers), std::move(default_hosts));
}

}  // namespace platform::api
