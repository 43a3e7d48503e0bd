#include "platform/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/mq/tls.h"
#include "platform/mq/topic.h"

namespace platform::mq {

namespace {

using namespace std::chrono_literals;

Error ExceptionError(const std::exception& e) { return Error(e.what()); }

// Whether the broker answered the connection and refused it (a CONNACK with a return code): the
// connection itself, and TLS with it, worked.
bool RefusedByBroker(const std::exception& e) {
  const auto* me = dynamic_cast<const mqtt::exception*>(&e);
  return me != nullptr && me->get_return_code() >= 1 && me->get_return_code() <= 5;
}

// The client library reports a refused connection only by its number.
std::string ConnectErrorText(const std::exception& e) {
  static const char* const kRefused[] = {
      "",
      "unacceptable protocol version",
      "identifier rejected",
      "server unavailable",
      "bad user name or password",
      "not authorized",
  };
  std::string text = e.what();
  if (const auto* me = dynamic_cast<const mqtt::exception*>(&e)) {
    int rc = me->get_return_code();
    if (rc >= 1 && rc <= 5) text += fmt::format(" ({})", kRefused[rc]);
  }
  return text;
}

// The client library has one message callback per client, so subscriptions are routed here:
// every subscription whose filter matches the received topic gets the message. Handlers run on a
// thread of our own, not on the library's receiving thread: a handler that waits for the broker
// (subscribing, unsubscribing) would otherwise block the very thread that reads the answer.
// Remove and Clear wait for a delivery in progress, so that a handler is not running any more
// once its subscription is gone (unless it removes itself).
class Router : public std::enable_shared_from_this<Router> {
 public:
  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  // Called by the client library for each received message.
  void Post(std::string topic, std::string payload) {
    {
      std::lock_guard lock(queue_mu_);
      if (stopped_) return;
      queue_.emplace_back(std::move(topic), std::move(payload));
    }
    queue_cv_.notify_one();
  }

  // Drops what is queued and ends the thread (it lets the thread go when called from a handler).
  void Stop() {
    {
      std::lock_guard lock(queue_mu_);
      stopped_ = true;
      queue_.clear();
    }
    queue_cv_.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Add(const std::string& filter, int limit, Handler handler) {
    std::lock_guard lock(mu_);
    for (auto& r : routes_) {
      if (r.filter == filter) {
        r.limit = limit;
        r.handler = std::make_shared<Handler>(std::move(handler));
        return;
      }
    }
    routes_.push_back({filter, limit, std::make_shared<Handler>(std::move(handler))});
  }

  void Remove(const std::string& filter) {
    {
      std::lock_guard lock(mu_);
      std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
    }
    Drain();
  }

  // Removes every route and waits for a delivery in progress.
  void Clear() {
    {
      std::lock_guard lock(mu_);
      routes_.clear();
    }
    Drain();
  }

  void Dispatch(const std::string& topic, const std::string& payload) {
    std::lock_guard dispatching(dispatch_mu_);
    dispatcher_ = std::this_thread::get_id();
    std::vector<std::pair<int, std::shared_ptr<Handler>>> matched;
    {
      std::lock_guard lock(mu_);
      for (const auto& r : routes_) {
        if (MatchTopic(r.filter, topic)) matched.emplace_back(r.limit, r.handler);
      }
    }
    // Outside the routes' lock: a handler may subscribe or unsubscribe.
    for (const auto& [limit, handler] : matched) {
      try {
        (*handler)(topic, SplitTopic(topic, kMqttSeparator, limit), payload);
      } catch (const std::exception& e) {
        log::Errorf("mqtt handler error: {}", e.what());
      } catch (...) {
        log::Errorf("mqtt handler error: unknown exception");
      }
    }
    dispatcher_ = std::thread::id();
  }

 private:
  struct Route {
    std::string filter;
    int limit;
    std::shared_ptr<Handler> handler;
  };
  void Run() {
    for (;;) {
      std::pair<std::string, std::string> msg;
      {
        std::unique_lock lock(queue_mu_);
        queue_cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        msg = std::move(queue_.front());
        queue_.pop_front();
      }
      Dispatch(msg.first, msg.second);
    }
  }

  void Drain() {
    if (dispatcher_.load() == std::this_thread::get_id()) return;  // called from a handler
    std::lock_guard wait(dispatch_mu_);
  }

  std::mutex mu_;  // guards routes_
  std::vector<Route> routes_;
  std::mutex dispatch_mu_;  // held while handlers run
  std::atomic<std::thread::id> dispatcher_{};

  std::mutex queue_mu_;  // guards queue_ and stopped_
  std::condition_variable queue_cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

class Mqtt : public MQ {
 public:
  Mqtt(std::shared_ptr<mqtt::async_client> client, std::shared_ptr<Router> router)
      : client_(std::move(client)), router_(std::move(router)) {}
  ~Mqtt() override { Close(); }

  Status Publish(const Context&, const std::vector<std::string>& topic,
                 std::string_view payload) override {
    auto client = Client();
    if (!client) return Closed();
    try {
      client->publish(JoinTopic(topic, kMqttSeparator), payload.data(), payload.size(), 0, false)
          ->wait();
    } catch (const std::exception& e) {
      return ExceptionError(e);
    }
    return Status::Ok();
  }

  Status Consume(const Context&, const std::vector<std::string>& topic, int limit,
                 Handler handler) override {
    auto client = Client();
    if (!client) return Closed();
    std::string filter = JoinTopic(topic, kMqttSeparator);
    router_->Add(filter, limit, std::move(handler));
    try {
      client->subscribe(filter, 0)->wait();
    } catch (const std::exception& e) {
      router_->Remove(filter);
      return ExceptionError(e);
    }
    return Status::Ok();
  }

  Status UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    auto client = Client();
    if (!client) return Closed();
    std::string filter = JoinTopic(topic, kMqttSeparator);
    // Messages already on their way are not handed out any more.
    router_->Remove(filter);
    try {
      client->unsubscribe(filter)->wait();
    } catch (const std::exception& e) {
      return ExceptionError(e);
    }
    return Status::Ok();
  }

  // Disconnects (in-flight work gets 250 ms) and releases the client, which ends the client
  // library's threads once no other client exists. Errors are not reported.
  void Close() {
    std::shared_ptr<mqtt::async_client> client;
    {
      std::lock_guard lock(mu_);
      client.swap(client_);
    }
    if (!client) return;
    // A disconnect we asked for is no lost connection.
    client->set_connection_lost_handler(nullptr);
    try {
      client->disconnect(250ms)->wait();
    } catch (const std::exception&) {
    }
    router_->Clear();
    router_->Stop();
  }

 private:
  std::shared_ptr<mqtt::async_client> Client() {
    std::lock_guard lock(mu_);
    return client_;
  }
  static Status Closed() { return Error("mqtt client closed"); }

  std::mutex mu_;
  std::shared_ptr<mqtt::async_client> client_;
  std::shared_ptr<Router> router_;
};

// What OpenSSL said last while the client library set up TLS: its reason, the part of the
// error line between the function and the source file ("certificate verify failed").
class TlsErrors {
 public:
  void Add(const std::string& line) {
    // "<thread>:error:<code>:<library>:<function>:<reason>:<file>:<line>:"
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (std::size_t colon; fields.size() < 6 && (colon = rest.find(':')) != rest.npos;) {
      fields.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    std::lock_guard lock(mu_);
    last_ = fields.size() == 6 ? std::string(fields[5]) : std::string(TrimSpace(line));
  }
  std::string Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

// The TLS options of the client library: the server's certificate is checked against the roots
// (trust store: caFile, else the system's) and against the host connected to; the client's
// certificate and key are offered when set.
mqtt::ssl_options TlsOptions(const config::TLS& tls, std::shared_ptr<TlsErrors> errors) {
  auto ssl = mqtt::ssl_options_builder().enable_server_cert_auth(true).verify(true).error_handler(
      [errors](const std::string& line) { errors->Add(line); });
  if (!tls.CaFile.empty()) ssl.trust_store(tls.CaFile);
  if (!tls.CertFile.empty()) {
    ssl.key_store(tls.CertFile);
    ssl.private_key(tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile);
  }
  return ssl.finalize();
}

// The client library checks the server's certificate against the host of the address it
// connects to and cannot be given another name: a server name other than the host is refused
// rather than left unchecked.
Status CheckServerName(const config::MQTT& cfg) {
  const std::string& name = cfg.Tls.ServerName;
  if (name.empty() || AsciiLower(name) == AsciiLower(cfg.Host)) return Status::Ok();
  return Errorf(
      "mqtt.serverName {}: the MQTT client checks the server's certificate against the host it "
      "connects to (mqtt.host {}) and cannot check another name: set mqtt.host to a name the "
      "certificate carries and leave mqtt.serverName out",
      name, cfg.Host);
}

}  // namespace

std::string BrokerURI(const config::MQTT& cfg) {
  return fmt::format("{}://{}:{}", cfg.Tls.Enabled ? "ssl" : "tcp", cfg.Host, cfg.Port);
}

namespace {

Result<std::shared_ptr<mqtt::async_client>> Connect(const config::MQTT& cfg, LostHandler on_lost,
                                                    const std::shared_ptr<Router>& router) {
  const std::string uri = BrokerURI(cfg);
  Status settings = CheckTls(kMqttSection, cfg.Host, cfg.Port, cfg.Tls);
  if (settings.ok()) settings = CheckServerName(cfg);
  if (!settings.ok()) return Errorf("创建MQTT客户端错误: {}: {}", uri, settings.message());
  auto tls_errors = std::make_shared<TlsErrors>();
  std::shared_ptr<mqtt::async_client> client;
  try {
    // No client identifier and no persistence: the broker assigns an identifier to the clean
    // session.
    client = std::make_shared<mqtt::async_client>(uri, "", nullptr);
    auto builder = mqtt::connect_options_builder()
                       .automatic_reconnect(1s, 10min)
                       .clean_session(true)
                       .user_name(cfg.Username)
                       .password(cfg.Password)
                       .connect_timeout(20s)
                       .keep_alive_interval(60s)
                       .mqtt_version(MQTTVERSION_3_1_1);
    if (cfg.Tls.Enabled) builder.ssl(TlsOptions(cfg.Tls, tls_errors));
    auto options = builder.finalize();
    client->set_connection_lost_handler(
        [on_lost = std::move(on_lost),
         told = std::make_shared<std::atomic<bool>>(false)](const std::string& cause) {
          // The client library gives no reason for most losses.
          std::string line =
              fmt::format("MQTT Lost错误: {}", cause.empty() ? "connection lost" : cause);
          if (!on_lost) log::Fatalf("{}", line);
          if (!told->exchange(true)) on_lost(line);
        });
    client->set_message_callback([router](mqtt::const_message_ptr msg) {
      router->Post(msg->get_topic(), msg->get_payload_str());
    });
    client->connect(options)->wait();
  } catch (const std::exception& e) {
    std::string text = fmt::format("创建MQTT客户端错误: {}: {}", uri, ConnectErrorText(e));
    if (RefusedByBroker(e)) return Error(text);
    const std::string cause = WithTlsCause("", kMqttSection, cfg.Host, cfg.Port, cfg.Tls);
    if (!cause.empty()) return Error(text + cause);
    if (const std::string reason = tls_errors->Last(); !reason.empty()) {
      text += fmt::format(" ({})", reason);
    }
    return Error(text);
  }
  return client;
}

}  // namespace

Result<Opened> NewMQTT(const config::MQTT& cfg, LostHandler on_lost) {
  auto router = std::make_shared<Router>();
  auto connected = Connect(cfg, std::move(on_lost), router);
  if (!connected.ok()) return connected.error();
  std::shared_ptr<mqtt::async_client> client = *connected;
  try {
    router->Start();
  } catch (const std::exception& e) {
    client->set_connection_lost_handler(nullptr);
    try {
      client->disconnect(250ms)->wait();
    } catch (const std::exception&) {
    }
    return Errorf("创建MQTT客户端错误: {}", e.what());
  }
  auto mq = std::make_shared<Mqtt>(std::move(client), std::move(router));
  return Opened{mq, [mq] { mq->Close(); }};
}

}  // namespace platform::mq
