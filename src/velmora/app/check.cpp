#include "velmora/app/check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/api/client.h"
#include "platform/config/mask.h"
#include "platform/config/record.h"
#include "platform/flow/zeebe.h"
#include "platform/log/log.h"
#include "platform/mongo/client.h"
#include "platform/mq/mqtt.h"
#include "platform/mq/tls.h"
#include "platform/process/cleanup_stack.h"
#include "platform/redis/redis.h"
#include "platform/timex/time.h"
#include "velmora/config/fields.h"

namespace velmora::app {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Walks the configuration record's field list (the one the printed configuration is masked by)
// and keeps the values of the fields marked secret.
struct SecretCollector {
  std::vector<std::string> values;

  void operator()(std::string_view, const std::string& field, platform::config::Secret secret) {
    std::string value = secret == platform::config::kURLPassword
                            ? std::string(platform::config::URLPassword(field))
                            : field;
    if (!value.empty()) values.push_back(std::move(value));
  }
  void operator()(std::string_view name, const std::vector<std::string>& field,
                  platform::config::Secret secret) {
    for (const std::string& each : field) (*this)(name, each, secret);
  }
  void operator()(std::string_view name, const std::map<std::string, std::string>& field,
                  platform::config::Secret secret) {
    for (const auto& [key, each] : field) (*this)(name, each, secret);
  }
  template <class T>
  void operator()(std::string_view, T& field) {
    if constexpr (platform::config::Record<T, SecretCollector>) Fields(field, *this);
  }
  template <class T>
  void operator()(std::string_view, T&, platform::config::Range) {}
};

// How much longer than its call's deadline the gateway's outcome is waited for.
constexpr std::chrono::seconds kGatewayGrace{1};

std::string Duration(std::chrono::milliseconds took) {
  if (took < std::chrono::seconds(10)) return std::to_string(took.count()) + "ms";
  return std::to_string(took.count() / 1000) + "s";
}

// "host:port" → host and port; a bracketed IPv6 host loses its brackets. No port: nullopt.
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address without brackets and port
  }
  return std::make_pair(host, addr.substr(colon + 1));
}

// Opens a TCP connection to host:port within `timeout` and closes it again.
Status Dial(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error(fmt::format("{}:{}: {}", host, port, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        ::close(fd);
        return Error(fmt::format("{}:{}: no connection within {}ms", host, port, timeout.count()));
      }
      int error = 0;
      socklen_t len = sizeof(error);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    const int error = errno;
    ::close(fd);
    if (rc == 0) return Status::Ok();
    last = std::strerror(error);
  }
  return Error(fmt::format("{}:{}: {}", host, port, last));
}

// ---- The checks. Each returns what it saw, or the error that failed it.

Result<std::string> CheckMongo(const config::Config& config, const Constructors& make,
                               std::chrono::milliseconds deadline) {
  platform::config::Mongo section = config.Mongo;
  // Below the check's deadline, so that the driver's own reason arrives in time.
  section.Addr = WithServerSelectionTimeout(section.Addr, (deadline * 4 / 5).count());
  auto mongo = make.mongo(section);
  if (mongo.cleanup) mongo.cleanup();
  if (!mongo.status.ok()) return mongo.status.error();
  // Which certificate the server shows, as a handshake of our own with the same options sees it:
  // the driver does not tell which one it verified.
  return fmt::format("{} answered ping; {}", platform::config::MaskURLPassword(config.Mongo.Addr),
                     platform::mongo::DescribeTls(config.Mongo.Addr, deadline / 4));
}

// "; TLS off", or "; TLS, verified <subject> (issuer <issuer>)" for each certificate the servers
// presented.
std::string RedisTlsText(const config::Config& config,
                         const std::vector<platform::redis::PeerCertificate>& peers) {
  if (!config.Redis.Tls.Enabled) return "; TLS off";
  std::vector<std::string> seen;
  for (const auto& p : peers) {
    std::string text = fmt::format("{} (issuer {})", p.subject, p.issuer);
    if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(std::move(text));
  }
  return fmt::format("; TLS, verified {}", fmt::join(seen, ", "));
}

Result<std::string> CheckRedis(const config::Config& config, const Constructors& make,
                               const Context& ctx) {
  auto redis = make.redis(config.Redis);
  const platform::process::ScopedCleanup close{redis.cleanup};
  if (!redis.status.ok()) return redis.status.error();
  auto cluster = std::dynamic_pointer_cast<platform::redis::RedisClusterClient>(redis.client);
  if (!cluster) {
    std::vector<platform::redis::PeerCertificate> peers;
    if (auto single = std::dynamic_pointer_cast<platform::redis::RedisClient>(redis.client)) {
      auto peer = single->Peer(ctx);
      if (!peer.ok()) return peer.error();
      peers.push_back(*peer);
    }
    return fmt::format("{} answered PING{}",
                       config.Redis.Addrs.empty() ? "" : config.Redis.Addrs[0],
                       RedisTlsText(config, peers));
  }
  // Every master, as the slot map names them: a command for a slot of a master that does not
  // answer fails even though the cluster answered the first PING.
  if (Status s = cluster->RefreshSlots(ctx); !s.ok()) return s.error();
  std::set<std::string> masters;
  int unowned = 0;
  for (int slot = 0; slot < platform::redis::RedisClusterClient::kSlots; ++slot) {
    std::string owner = cluster->SlotOwner(slot);
    if (owner.empty()) {
      ++unowned;
    } else {
      masters.insert(std::move(owner));
    }
  }
  std::vector<std::string> answered, failed;
  std::vector<platform::redis::PeerCertificate> peers;
  for (const std::string& master : masters) {
    auto pool = cluster->PoolForAddr(master);
    auto reply = pool->Do(ctx, {"PING"});
    if (!reply.ok()) {
      failed.push_back(master + ": " + reply.error().message());
    } else if (reply->str != "PONG") {
      failed.push_back(master + ": answered " + reply->str);
    } else {
      answered.push_back(master);
      if (auto peer = pool->Peer(ctx); peer.ok()) peers.push_back(*peer);
    }
  }
  if (!failed.empty()) {
    return Error(fmt::format("cluster master {}", fmt::join(failed, "; cluster master ")));
  }
  if (unowned > 0) return Error(fmt::format("cluster: {} slots have no master", unowned));
  return fmt::format("cluster: {} masters answered PING ({}){}", answered.size(),
                     fmt::join(answered, ", "), RedisTlsText(config, peers));
}

const char* RoleName(gateway_protocol::Partition::PartitionBrokerRole role) {
  switch (role) {
    case gateway_protocol::Partition::LEADER:
      return "leader";
    case gateway_protocol::Partition::FOLLOWER:
      return "follower";
    default:
      return "inactive";
  }
}

const char* HealthName(gateway_protocol::Partition::PartitionBrokerHealth health) {
  switch (health) {
    case gateway_protocol::Partition::HEALTHY:
      return "healthy";
    case gateway_protocol::Partition::UNHEALTHY:
      return "unhealthy";
    default:
      return "dead";
  }
}

Result<std::string> CheckGateway(const platform::flow::Zeebe& zeebe, const Context& ctx,
                                 std::chrono::milliseconds wait) {
  const platform::process::ScopedCleanup close{zeebe.cleanup};
  // The address the client reaches, which the engine clients' ZEEBE_ADDRESS may have replaced.
  const std::string address = zeebe.client->address();
  auto topology = zeebe.client->Topology(ctx);
  if (!topology.ok()) {
    if (topology.error().code() == platform::ErrorCode::kDeadlineExceeded) {
      return Error(
          fmt::format("{}: no answer within {}, as long as the service waits for a "
                      "connection to the gateway: {}",
                      address, Duration(wait), topology.error().message()));
    }
    return Error(fmt::format("{}: {}", address, topology.error().message()));
  }
  // A partition without a healthy leader takes no jobs.
  std::set<int32_t> led;
  std::vector<std::string> brokers;
  for (const auto& b : topology->brokers()) {
    std::vector<std::string> partitions;
    for (const auto& p : b.partitions()) {
      partitions.push_back(
          fmt::format("{} {} {}", p.partitionid(), RoleName(p.role()), HealthName(p.health())));
      if (p.role() == gateway_protocol::Partition::LEADER &&
          p.health() == gateway_protocol::Partition::HEALTHY) {
        led.insert(p.partitionid());
      }
    }
    brokers.push_back(fmt::format("{} at {}:{} (partition {})", b.nodeid(), b.host(), b.port(),
                                  fmt::join(partitions, ", ")));
  }
  std::string seen = fmt::format(
      "{}: cluster size {}, {} partitions, replication factor {}, gateway {}; broker {}", address,
      topology->clustersize(), topology->partitionscount(), topology->replicationfactor(),
      topology->gatewayversion(), fmt::join(brokers, "; broker "));
  // The tenants the worker asks for jobs of, as it would name them (the environment applied).
  if (const auto& tenants = zeebe.settings.TenantIds; !tenants.empty()) {
    seen += fmt::format("; jobs of tenants {}", fmt::join(tenants, ", "));
  }
  if (topology->brokers_size() == 0) return Error(seen + ": no broker is known to the gateway");
  std::vector<int32_t> leaderless;
  for (int32_t id = 1; id <= topology->partitionscount(); ++id) {
    if (led.count(id) == 0) leaderless.push_back(id);
  }
  if (!leaderless.empty()) {
    return Error(
        fmt::format("{}: no healthy leader for partition {}", seen, fmt::join(leaderless, ", ")));
  }
  return seen;
}

Result<std::string> CheckBroker(const config::Config& config, const Constructors& make,
                                std::chrono::milliseconds deadline) {
  // A connection lost meanwhile must not end this process as it ends the service.
  auto mq = make.mq(config.MQ, config.MQTT, config.RabbitMQ, [](const std::string&) {});
  if (!mq.ok()) return mq.error();
  if (mq->cleanup) mq->cleanup();
  // Which certificate the server shows, as a handshake of our own with the same settings sees
  // it: neither client library tells which one it verified.
  const std::string tls =
      platform::mq::DescribeTls(config.MQ, config.MQTT, config.RabbitMQ, deadline / 4);
  if (platform::config::IsRabbit(config.MQ.MQType)) {
    const platform::config::RabbitMQ& r = config.RabbitMQ;
    return fmt::format("RabbitMQ {}://{}:{}@{}:{}/{} connected and closed; {}",
                       r.Tls.Enabled ? "amqps" : "amqp", r.Username, platform::config::kMask,
                       r.Host, r.Port, r.VHost, tls);
  }
  return fmt::format("MQTT {} connected and closed; {}", platform::mq::BrokerURI(config.MQTT), tls);
}

// The hosts of the services every job reaches: ext (the work tables) and core (system
// variables and the records templates refer to).
Result<std::vector<std::string>> APIHosts(const config::Config& config) {
  auto hosts = platform::api::DefaultHostsFromNames(config.API.Hosts);
  if (!hosts.ok()) return hosts.error();
  auto client = platform::api::NewClient(config.API, nullptr, platform::api::DefaultFixedHeaders(),
                                         hosts.value());
  std::vector<std::string> out;
  for (auto service : {platform::api::Service::kExt, platform::api::Service::kCore}) {
    auto url = client->ServiceURL(service, "", {});
    if (!url.ok()) return url.error();
    out.push_back(*url);
  }
  return out;
}

Result<std::string> CheckAPI(const config::Config& config, std::chrono::milliseconds deadline) {
  auto urls = APIHosts(config);
  if (!urls.ok()) return urls.error();
  std::vector<std::string> reached;
  std::set<std::string> tried;
  for (const std::string& url : *urls) {
    const auto scheme_end = url.find("://");
    const std::string scheme = url.substr(0, scheme_end);
    std::string authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    if (!tried.insert(authority).second) continue;
    auto parts = SplitHostPort(authority);
    std::string host = authority, port = scheme == "https" ? "443" : "80";
    if (parts) std::tie(host, port) = *parts;
    if (Status s = Dial(host, port, deadline); !s.ok()) {
      return Error(fmt::format("{}: {}", url, s.message()));
    }
    reached.push_back(url);
  }
  return fmt::format("{} accepted a connection", fmt::join(reached, ", "));
}

Result<std::string> CheckToken(const config::Config& config, const Constructors& make,
                               const Context& ctx, const std::string& project) {
  auto redis = make.redis(config.Redis);
  const platform::process::ScopedCleanup close{redis.cleanup};
  if (!redis.status.ok()) return redis.status.error();
  auto hosts = platform::api::DefaultHostsFromNames(config.API.Hosts);
  if (!hosts.ok()) return hosts.error();
  auto client = platform::api::NewClient(config.API, redis.client,
                                         platform::api::DefaultFixedHeaders(), hosts.value());
  auto token = client->FindToken(ctx, project);
  const std::string shown = EscapeControls(project);
  if (!token.ok()) {
    if (platform::api::IsNoToken(token.error())) {
      return Error(fmt::format("project {}: no access token in the Redis hash {}", shown,
                               platform::api::kTokenHash));
    }
    return Error(fmt::format("project {}: {}", shown, token.error().message()));
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string until =
      platform::timex::Time(token->ExpiresAt, 0, platform::timex::Location::Local()).String();
  if (token->ExpiresAt <= now + platform::api::kTokenMarginSeconds) {
    return Error(fmt::format("project {}: the access token expires at {}, within {} seconds", shown,
                             until, platform::api::kTokenMarginSeconds));
  }
  return fmt::format("project {}: {} access token until {}", shown, token->TokenType, until);
}

// The directory the log files go to is written as start-up would find it: one probe file, made
// and removed. A directory that does not exist yet is made at start-up; it is not made here.
Result<std::string> CheckLog(const config::Config& config) {
  const platform::config::Log& log = config.Log;
  if (log.Output != "file" || log.OutputFile.empty()) {
    const std::string where = log.Output == "stdout" ? "standard output" : "standard error";
    return fmt::format("the log goes to {}", where);
  }
  fs::path dir = fs::path(log.OutputFile).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::path parent = dir;
    while (!parent.empty() && !fs::exists(parent, ec)) {
      const fs::path up = parent.parent_path();
      if (up == parent) break;
      parent = up;
    }
    if (parent.empty()) parent = ".";
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      return Error(fmt::format("log directory {} does not exist and {} is not writable: {}",
                               dir.string(), parent.string(), std::strerror(errno)));
    }
    return fmt::format("log directory {} does not exist yet; start-up makes it in {}", dir.string(),
                       parent.string());
  }
  const fs::path probe = dir / fmt::format(".velmora-check-{}", ::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error(
        fmt::format("log directory {} is not writable: {}", dir.string(), std::strerror(errno)));
  }
  const char byte = '\n';
  const bool written = ::write(fd, &byte, 1) == 1;
  const int write_error = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) {
    return Error(fmt::format("log directory {}: a write failed: {}", dir.string(),
                             std::strerror(write_error)));
  }
  return fmt::format("log directory {} is writable", dir.string());
}

// A check on a task of its own, so that one whose client does not heed the deadline (a
// constructor's first ping, a name lookup) cannot hold up the report.
class Running {
 public:
  // `wait`: how long the outcome is waited for from the start.
  Running(std::string name, std::chrono::milliseconds wait,
          std::function<Result<std::string>()> run)
      : state_(new State), wait_(wait) {
    state_->name = std::move(name);
    state_->started = Clock::now();
    std::thread([state = state_, run = std::move(run)] {
      Result<std::string> out = run();
      std::lock_guard lock(state->mu);
      state->took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->started);
      state->out = std::move(out);
      state->cv.notify_all();
    }).detach();
  }

  // The outcome, or a failure when it is not known in time; `abandoned` is set then.
  CheckResult Wait(bool& abandoned) {
    std::unique_lock lock(state_->mu);
    CheckResult r;
    r.name = state_->name;
    const Clock::time_point until = state_->started + wait_;
    if (!state_->cv.wait_until(lock, until, [&] { return state_->out.has_value(); })) {
      abandoned = true;
      r.took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state_->started);
      r.detail = fmt::format("no answer within {}ms", wait_.count());
      return r;
    }
    r.took = state_->took;
    r.ok = state_->out->ok();
    r.detail = r.ok ? state_->out->value() : state_->out->error().message();
    return r;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string name;
    Clock::time_point started;
    std::chrono::milliseconds took{0};
    std::optional<Result<std::string>> out;
  };
  std::shared_ptr<State> state_;
  std::chrono::milliseconds wait_;
};

}  // namespace

std::vector<std::string> SecretValues(const config::Config& config) {
  config::Config copy = config;
  SecretCollector collector;
  Fields(copy, collector);
  return collector.values;
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + platform::config::kMask.size())) {
      text.replace(at, secret.size(), platform::config::kMask);
    }
  }
  return text;
}

std::string WithServerSelectionTimeout(const std::string& addr, int64_t ms) {
  std::string lower = addr;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("serverselectiontimeoutms=") != std::string::npos) return addr;
  const std::string option = fmt::format("serverSelectionTimeoutMS={}", ms);
  // Options follow the first "?"; the path ("/database") follows the hosts, which hold no "/"
  // (a socket path in the host list is percent-encoded).
  if (const auto q = addr.find('?'); q != std::string::npos) {
    const bool bare = q + 1 == addr.size() || addr.back() == '&';
    return addr + (bare ? "" : "&") + option;
  }
  const auto scheme = addr.find("://");
  const auto hosts = scheme == std::string::npos ? 0 : scheme + 3;
  if (addr.find('/', hosts) == std::string::npos) return addr + "/?" + option;
  return addr + "?" + option;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: the C1 controls, which some terminals obey as escape sequences.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string FormatCheckLine(const CheckResult& r) {
  return fmt::format("{:<4}  {:<8} {:>6}  {}", r.ok ? "ok" : "FAIL", r.name, Duration(r.took),
                     EscapeControls(r.detail));
}

std::string FormatCheckSummary(const std::vector<CheckResult>& results) {
  std::vector<std::string> failed;
  for (const CheckResult& r : results) {
    if (!r.ok) failed.push_back(r.name);
  }
  if (failed.empty()) return fmt::format("all {} checks passed", results.size());
  return fmt::format("{} of {} checks failed: {}", failed.size(), results.size(),
                     fmt::join(failed, ", "));
}

namespace {

// What start-up refuses in the settings themselves, before or without any connection: unknown
// service names in API.Hosts, a rotation of the log by count and by age at once, a workflow
// client that cannot be made from its section and the ZEEBE_* variables (the client connects only
// when called), and a metrics address that is no address. The workflow client made is handed to
// the gateway check.
Status StartUpRefuses(const config::Config& config, const Constructors& make,
                      std::optional<platform::flow::Zeebe>& zeebe) {
  if (auto hosts = platform::api::DefaultHostsFromNames(config.API.Hosts); !hosts.ok()) {
    return Error("API.Hosts: " + hosts.error().message());
  }
  const platform::config::Log& log = config.Log;
  // The rotating writer refuses this pair when the logger is set up.
  if (log.Output == "file" && !log.OutputFile.empty() && log.MaxAge > 0 && log.RotationCount > 0) {
    return Error("Log: options MaxAge and RotationCount cannot be both set");
  }
  if (!config.Metrics.Addr.empty()) {
    // Listening for a moment tells a malformed address from one in use (by the service itself,
    // say), which is no fault of the settings.
    auto metrics = make.metrics(config.Metrics);
    if (metrics.ok() && metrics->cleanup) metrics->cleanup();
    if (!metrics.ok() && metrics.error().code() == platform::ErrorCode::kInvalidArgument) {
      return metrics.error();
    }
  }
  auto made = make.zeebe(config.Zeebe);
  if (!made.ok()) return made.error();
  zeebe = std::move(made).value();
  return Status::Ok();
}

}  // namespace

CheckReport RunChecks(const CheckOptions& options, const Constructors& make) {
  CheckReport report;
  const auto started = Clock::now();
  auto loaded = config::Load({options.config_path});
  CheckResult first{"config", loaded.ok(), {}, {}};
  std::optional<platform::flow::Zeebe> zeebe;
  if (loaded.ok()) {
    if (Status refused = StartUpRefuses(*loaded, make, zeebe); !refused.ok()) {
      first.ok = false;
      first.detail = refused.message();
    } else {
      first.detail = options.config_path + " loaded";
    }
  } else {
    first.detail = loaded.error().message();
  }
  first.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (!first.ok) {
    if (loaded.ok()) first.detail = MaskSecrets(first.detail, SecretValues(*loaded));
    report.results.push_back(std::move(first));
    report.exit_code = kCheckUnusable;
    return report;
  }
  // Shared with the checks' tasks: one that overruns its deadline still reads it afterwards.
  const auto config = std::make_shared<const config::Config>(std::move(loaded).value());
  const std::vector<std::string> secrets = SecretValues(*config);
  first.detail = MaskSecrets(first.detail, secrets);
  report.results.push_back(std::move(first));

  const auto deadline = options.deadline;
  // Every check gets the whole deadline from its start; they all start now.
  const Context ctx = Context::Background().WithTimeout(deadline);
  // The gateway gets as long as the service gives a connection to it: one far away, whose TLS
  // set-up takes a few round trips, serves the service and must pass here. The outcome is waited
  // for a little longer, so that the call's own reason arrives.
  const auto gateway_wait =
      std::max(deadline, std::chrono::duration_cast<std::chrono::milliseconds>(
                             platform::flow::kGatewayConnectTimeout));
  const Context gateway_ctx = Context::Background().WithTimeout(gateway_wait);
  std::vector<Running> running;
  running.emplace_back("mongo", deadline,
                       [config, make, deadline] { return CheckMongo(*config, make, deadline); });
  running.emplace_back("redis", deadline,
                       [config, make, ctx] { return CheckRedis(*config, make, ctx); });
  running.emplace_back("gateway", gateway_wait + kGatewayGrace,
                       [zeebe = *zeebe, gateway_ctx, gateway_wait] {
                         return CheckGateway(zeebe, gateway_ctx, gateway_wait);
                       });
  running.emplace_back("mq", deadline,
                       [config, make, deadline] { return CheckBroker(*config, make, deadline); });
  running.emplace_back("api", deadline, [config, deadline] { return CheckAPI(*config, deadline); });
  if (!options.project.empty()) {
    running.emplace_back("token", deadline, [config, make, ctx, project = options.project] {
      return CheckToken(*config, make, ctx, project);
    });
  }
  running.emplace_back("log", deadline, [config] { return CheckLog(*config); });

  for (Running& r : running) {
    CheckResult result = r.Wait(report.abandoned);
    result.detail = MaskSecrets(std::move(result.detail), secrets);
    if (!result.ok) report.exit_code = kCheckFailed;
    report.results.push_back(std::move(result));
  }
  return report;
}

platform::process::Subcommand CheckSubcommand() {
  using Argument = platform::process::Subcommand::Argument;
  platform::process::Subcommand command;
  command.name = "check";
  command.usage =
      "检查配置与每个依赖(MongoDB, Redis, 流程引擎, 消息服务, 平台API, "
      "日志目录),全部通过时退出码为0";
  command.arguments = {
      {Argument::Kind::kOption, "--project", "项目ID:检查Redis中该项目的访问令牌", false},
  };
  command.run = [](const Context&, const platform::process::Options& o,
                   const std::map<std::string, std::string>& values) {
    // The clients' own lines (a warning, an error) go to standard error; the report alone goes
    // to standard output.
    platform::log::SetLevel(platform::log::kWarning);
    CheckOptions options;
    options.config_path = o.ConfigFile;
    if (auto it = values.find("--project"); it != values.end()) options.project = it->second;
    CheckReport report = RunChecks(options);
    for (const CheckResult& r : report.results) std::cout << FormatCheckLine(r) << "\n";
    std::cout << FormatCheckSummary(report.results) << std::endl;
    if (report.abandoned) {
      // A check still under way holds a client that must not be torn down under it by the
      // destructors of a normal exit.
      std::cerr << std::flush;
      std::_Exit(report.exit_code);
    }
    return report.exit_code;
  };
  return command;
}

}  // namespace velmora::app
