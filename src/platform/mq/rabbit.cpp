#include "platform/mq/rabbit.h"

// rabbitmq-c connections are not thread-safe, so one owner thread does every read and write on
// the connection: operations are queued to it and wait for their outcome, and between them it
// reads the deliveries and hands each to its consumer's own thread, which calls the handler in
// order. Reading all the time also keeps the heartbeats flowing while nobody uses the connection.

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/log/log.h"
#include "platform/mq/tls.h"
#include "platform/mq/topic.h"

namespace platform::mq {

namespace {

constexpr int kDialTimeoutSeconds = 30;
// Bounds every request/reply exchange, so that a broker that stops answering cannot hold the
// owner thread (and with it every caller) for ever.
constexpr int kRpcTimeoutSeconds = 30;

std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string ServerExceptionText(uint16_t code, amqp_bytes_t reason) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, Text(reason));
}

// Library errors after which the connection cannot be used any more.
bool FatalLibraryError(int status) {
  return status != AMQP_STATUS_OK && status != AMQP_STATUS_UNEXPECTED_STATE &&
         status != AMQP_STATUS_INVALID_PARAMETER && status != AMQP_STATUS_TABLE_TOO_BIG &&
         status != AMQP_STATUS_WRONG_METHOD;
}

// One Consume: its deliveries wait here until its thread hands them to the handler.
class Consumer : public std::enable_shared_from_this<Consumer> {
 public:
  struct Delivery {
    std::string routing_key;
    std::string body;
  };

  Consumer(std::string tag, int limit, Handler handler)
      : tag_(std::move(tag)), limit_(limit), handler_(std::move(handler)) {}

  const std::string& tag() const { return tag_; }
  std::string server_tag;  // as the broker confirmed it; owner thread only

  // The thread keeps its consumer alive, even when it is detached.
  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  void Push(Delivery d) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      queue_.push_back(std::move(d));
    }
    cv_.notify_one();
  }

  // Ends the stream: the thread hands out what is queued (unless `drop`) and then finishes.
  void End(bool drop) {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (drop) queue_.clear();
    }
    cv_.notify_one();
  }

  // Waits for the thread to end; from the consumer's own handler it only lets the thread go.
  void Join() {
    std::lock_guard lock(join_mu_);  // UnSubscription and the clean-up may meet here
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  bool Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  void Run() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
        if (queue_.empty()) break;
        d = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        handler_(d.routing_key, SplitTopic(d.routing_key, kAmqpSeparator, limit_), d.body);
      } catch (const std::exception& e) {
        log::Errorf("rabbitmq handler error: {}", e.what());
      } catch (...) {
        log::Errorf("rabbitmq handler error: unknown exception");
      }
    }
    std::lock_guard lock(mu_);
    finished_ = true;
  }

  const std::string tag_;
  const int limit_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;
  bool ended_ = false;
  bool finished_ = false;
  std::mutex join_mu_;
  std::thread thread_;
};

class Rabbit : public MQ {
 public:
  Rabbit(amqp_connection_state_t conn, int wake_fd) : conn_(conn), wake_fd_(wake_fd) {
    int max = amqp_get_channel_max(conn_);
    channel_max_ = max <= 0 ? 65535 : max;
  }

  ~Rabbit() override {
    Close();
    // Closed only here: a caller that lost the race with Close may still be waking the owner.
    ::close(wake_fd_);
  }

  void Start() {
    owner_ = std::thread([this] { Run(); });
  }

  Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                 std::string_view payload) override {
    auto exchange = ExchangeFromContext(ctx);
    if (!exchange) return Error("context exchange not found");
    std::string key = JoinTopic(topic, kAmqpSeparator);
    return Call([&]() -> Status {
      auto ch = OpenChannel();
      if (!ch.ok()) return ch.status();
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.content_type = amqp_cstring_bytes("text/plain");
      props.delivery_mode = 1;  // transient
      int rc = amqp_basic_publish(conn_, *ch, Bytes(*exchange), Bytes(key), 0, 0, &props,
                                  Bytes(payload));
      if (rc != AMQP_STATUS_OK) {
        Error err(amqp_error_string2(rc));
        if (FatalLibraryError(rc)) {
          MarkDead(err.message());
        } else {
          (void)CloseChannel(*ch);
        }
        return err;
      }
      // The broker answers a publish only by closing the channel (for example when the exchange
      // does not exist), so closing it here reports that instead of losing it.
      return CloseChannel(*ch);
    });
  }

  Status Consume(const Context& ctx, const std::vector<std::string>& topic, int limit,
                 Handler handler) override {
    auto queue = QueueFromContext(ctx);
    if (!queue) return Error("context queue not found");
    auto exchange = ExchangeFromContext(ctx);
    if (!exchange) return Error("context exchange not found");
    std::string key = JoinTopic(topic, kAmqpSeparator);
    ReapConsumers();
    return Call([&]() -> Status {
      auto ch = OpenChannel();
      if (!ch.ok()) return ch.status();
      amqp_queue_declare(conn_, *ch, Bytes(*queue), /*passive=*/0, /*durable=*/1,
                         /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
      if (Status s = Check(*ch); !s.ok()) return s;
      amqp_exchange_declare(conn_, *ch, Bytes(*exchange), amqp_cstring_bytes("topic"),
                            /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0,
                            amqp_empty_table);
      if (Status s = Check(*ch); !s.ok()) return s;
      amqp_queue_bind(conn_, *ch, Bytes(*queue), Bytes(*exchange), Bytes(key), amqp_empty_table);
      if (Status s = Check(*ch); !s.ok()) return s;
      amqp_basic_qos(conn_, *ch, 0, 1, /*global=*/0);
      if (Status s = Check(*ch); !s.ok()) return s;
      amqp_basic_consume_ok_t* ok =
          amqp_basic_consume(conn_, *ch, Bytes(*queue), Bytes(key), /*no_local=*/0,
                             /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
      if (Status s = Check(*ch); !s.ok()) return s;
      auto consumer = std::make_shared<Consumer>(key, limit, std::move(handler));
      consumer->server_tag = ok != nullptr ? Text(ok->consumer_tag) : key;
      try {
        consumer->Start();
      } catch (const std::exception& e) {
        (void)CancelAndClose(*ch, *consumer);
        return Errorf("rabbitmq consumer thread: {}", e.what());
      }
      consumers_[*ch] = consumer;
      std::lock_guard lock(mu_);
      all_consumers_.push_back(std::move(consumer));
      return Status::Ok();
    });
  }

  Status UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    std::string tag = JoinTopic(topic, kAmqpSeparator);
    std::vector<std::shared_ptr<Consumer>> ended;
    Status status = Call([&]() -> Status {
      Status result;
      bool found = false;
      for (auto it = consumers_.begin(); it != consumers_.end();) {
        auto [ch, consumer] = *it;
        if (consumer->tag() != tag) {
          ++it;
          continue;
        }
        found = true;
        ended.push_back(consumer);
        it = consumers_.erase(it);
        // What was received but not yet handed out is dropped too, and deliveries still on
        // their way find no consumer in the table.
        consumer->End(/*drop=*/true);
        Status s = CancelAndClose(ch, *consumer);
        if (result.ok() && !s.ok()) result = s;
        if (dead_) break;
      }
      if (!found) return Errorf("rabbitmq consumer not found: {}", tag);
      return result;
    });
    // Here, not on the owner thread: a running handler may still need the connection. Once
    // joined, the handler is not running any more (unless this is that handler's own thread).
    for (auto& c : ended) c->Join();
    {
      std::lock_guard lock(mu_);
      std::erase_if(all_consumers_, [&](const std::shared_ptr<Consumer>& c) {
        return std::find(ended.begin(), ended.end(), c) != ended.end();
      });
    }
    return status;
  }

  // Closes the connection (logging a failure), ends the owner and consumer threads.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    Wake();
    if (owner_.joinable()) owner_.join();
    if (conn_ != nullptr) {  // the owner thread never ran
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    }
    std::vector<std::shared_ptr<Consumer>> consumers;
    {
      std::lock_guard lock(mu_);
      consumers.swap(all_consumers_);
    }
    for (auto& c : consumers) c->Join();
  }

 private:
  // Runs `op` on the owner thread and returns its outcome.
  Status Call(const std::function<Status()>& op) {
    std::promise<Status> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("rabbitmq connection closed");
      tasks_.push_back([&] { done.set_value(op()); });
    }
    Wake();
    return result.get();
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Joins the threads of consumers whose stream has ended.
  void ReapConsumers() {
    std::vector<std::shared_ptr<Consumer>> finished;
    {
      std::lock_guard lock(mu_);
      std::erase_if(all_consumers_, [&](const std::shared_ptr<Consumer>& c) {
        if (!c->Finished()) return false;
        finished.push_back(c);
        return true;
      });
    }
    for (auto& c : finished) c->Join();
  }

  // ---- Everything below runs on the owner thread only. ----

  void Run() {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      bool closing;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
        closing = closed_;
      }
      for (auto& t : tasks) {
        t();
        amqp_maybe_release_buffers(conn_);
      }
      if (closing) break;
      WaitForInput();
      if (!dead_) ReadOne();
      amqp_maybe_release_buffers(conn_);
    }
    Shutdown();
  }

  // Returns when there may be input on the connection, a task was queued, or half a heartbeat
  // interval (at most a second) passed: the library sends heartbeats only while it is called.
  void WaitForInput() {
    if (!dead_ && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_))) return;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {dead_ ? -1 : amqp_get_sockfd(conn_), POLLIN, 0}};
    const int heartbeat = amqp_get_heartbeat(conn_);
    const int idle_ms = heartbeat > 0 ? std::min(1000, heartbeat * 500) : 1000;
    ::poll(fds, 2, dead_ ? -1 : idle_ms);
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
  }

  void ReadOne() {
    amqp_envelope_t envelope{};
    timeval immediate{0, 0};
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &envelope, &immediate, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      auto it = consumers_.find(envelope.channel);
      if (it != consumers_.end()) {
        it->second->Push({Text(envelope.routing_key), Text(envelope.message.body)});
      }
      amqp_destroy_envelope(&envelope);
      return;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      if (r.library_error == AMQP_STATUS_TIMEOUT) return;
      if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        amqp_frame_t frame;
        int rc = amqp_simple_wait_frame(conn_, &frame);
        if (rc != AMQP_STATUS_OK) {
          MarkDead(amqp_error_string2(rc));
        } else {
          HandleFrame(frame);
        }
        return;
      }
      MarkDead(amqp_error_string2(r.library_error));
      return;
    }
    MarkDead("unexpected reply while reading deliveries");
  }

  // A method other than a delivery, sent by the broker on its own.
  void HandleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;  // the rest of a returned message
    amqp_channel_t ch = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        EndConsumer(ch);
        channels_.erase(ch);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        MarkDead(ServerExceptionText(m->reply_code, m->reply_text));
        break;
      }
      case AMQP_BASIC_CANCEL_METHOD:  // the broker ended the consumer (its queue was deleted)
        if (EndConsumer(ch)) (void)CloseChannel(ch);
        break;
      default:
        break;
    }
  }

  bool EndConsumer(amqp_channel_t ch) {
    auto it = consumers_.find(ch);
    if (it == consumers_.end()) return false;
    it->second->End(/*drop=*/false);
    consumers_.erase(it);
    return true;
  }

  void MarkDead(const std::string& reason) {
    if (dead_) return;
    dead_ = true;
    dead_reason_ = reason;
    log::Errorf("rabbitmq connection lost: {}", reason);
    for (auto& [ch, c] : consumers_) c->End(/*drop=*/false);
    consumers_.clear();
    channels_.clear();
  }

  Status DeadError() const { return Errorf("rabbitmq connection closed: {}", dead_reason_); }

  // The outcome of the last request/reply exchange on `ch`. A channel the broker closed is
  // acknowledged and forgotten; a closed connection or a library failure ends the connection.
  Status Check(amqp_channel_t ch) { return ReplyStatus(amqp_get_rpc_reply(conn_), ch); }

  Status ReplyStatus(const amqp_rpc_reply_t& r, amqp_channel_t ch) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return Status::Ok();
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          Error err(ServerExceptionText(m->reply_code, m->reply_text));
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          EndConsumer(ch);
          channels_.erase(ch);
          return err;
        }
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          Error err(ServerExceptionText(m->reply_code, m->reply_text));
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          MarkDead(err.message());
          return err;
        }
        return Errorf("unexpected method {:#x} from the broker", r.reply.id);
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        Error err(amqp_error_string2(r.library_error));
        if (FatalLibraryError(r.library_error)) MarkDead(err.message());
        return err;
      }
      default:
        MarkDead("missing reply from the broker");
        return Error("missing reply from the broker");
    }
  }

  Result<amqp_channel_t> OpenChannel() {
    if (dead_) return DeadError();
    amqp_channel_t ch = 0;
    for (int i = 0; i < channel_max_; ++i) {
      amqp_channel_t candidate = next_channel_;
      next_channel_ = next_channel_ >= channel_max_ ? 1 : next_channel_ + 1;
      if (!channels_.count(candidate)) {
        ch = candidate;
        break;
      }
    }
    if (ch == 0) return Error("rabbitmq: no free channel");
    amqp_channel_open(conn_, ch);
    if (Status s = Check(ch); !s.ok()) return s;
    channels_.insert(ch);
    return ch;
  }

  Status CloseChannel(amqp_channel_t ch) {
    if (dead_) return DeadError();
    amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    Status s = ReplyStatus(r, ch);
    channels_.erase(ch);
    return s;
  }

  // Cancels the consumer without waiting for the broker's answer, then closes its channel
  // (deliveries the broker sent meanwhile are dropped). Returns the cancel's error, if any.
  Status CancelAndClose(amqp_channel_t ch, const Consumer& consumer) {
    if (dead_) return DeadError();
    amqp_basic_cancel_t cancel{Bytes(consumer.server_tag), /*nowait=*/1};
    int rc = amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &cancel);
    if (rc != AMQP_STATUS_OK) {
      Error err(amqp_error_string2(rc));
      if (FatalLibraryError(rc)) MarkDead(err.message());
      return err;
    }
    (void)CloseChannel(ch);
    return Status::Ok();
  }

  // After the clean-up was asked for (Run has done every task queued before): end the
  // consumers, close the connection.
  void Shutdown() {
    for (auto& [ch, c] : consumers_) c->End(/*drop=*/true);
    consumers_.clear();
    if (dead_) {
      log::Errorf("rabbitmq close error: {}", DeadError().message());
    } else {
      amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        std::string text = r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                               ? amqp_error_string2(r.library_error)
                               : "unexpected reply from the broker";
        log::Errorf("rabbitmq close error: {}", text);
      }
    }
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }

  amqp_connection_state_t conn_;
  const int wake_fd_;
  std::thread owner_;

  std::mutex mu_;  // guards the members up to the next comment
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Consumer>> all_consumers_;

  // Owner thread only.
  int channel_max_ = 0;
  amqp_channel_t next_channel_ = 1;
  std::set<amqp_channel_t> channels_;
  std::map<amqp_channel_t, std::shared_ptr<Consumer>> consumers_;
  bool dead_ = false;
  std::string dead_reason_;
};

// A TLS socket whose handshake checks the server's certificate against caFile's roots (else the
// system's) and against serverName (else the host), and offers the client's certificate when set.
// The name is checked by OpenSSL during the handshake (the verification parameters of the
// library's context): the library's own matcher compares DNS names with the host connected to
// only, knows no IP address and no other name, and is kept on where it applies.
Result<amqp_socket_t*> NewTlsSocket(amqp_connection_state_t conn, const config::RabbitMQ& cfg) {
  const config::TLS& tls = cfg.Tls;
  amqp_socket_t* socket = amqp_ssl_socket_new(conn);  // owned by the connection from now on
  if (socket == nullptr) return Error("out of memory");
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (tls.CaFile.empty()
          ? SSL_CTX_set_default_verify_paths(ctx) != 1
          : amqp_ssl_socket_set_cacert(socket, tls.CaFile.c_str()) != AMQP_STATUS_OK) {
    ERR_clear_error();
    if (tls.CaFile.empty()) return Error("the system's root certificates cannot be read");
    return Errorf("rabbitMQ.caFile {}: the certificates cannot be loaded", tls.CaFile);
  }
  if (!tls.CertFile.empty()) {
    const std::string& key = tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile;
    if (amqp_ssl_socket_set_key(socket, tls.CertFile.c_str(), key.c_str()) != AMQP_STATUS_OK) {
      ERR_clear_error();
      return Errorf("rabbitMQ.certFile {}: the certificate and its key cannot be loaded",
                    tls.CertFile);
    }
  }
  const std::string name = tls.ServerName.empty() ? cfg.Host : tls.ServerName;
  const bool ip = tlscheck::IsIpAddress(name);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if ((ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
          : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size())) != 1) {
    ERR_clear_error();
    return Errorf("rabbitMQ.serverName {}: not a host name or an IP address", name);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, !ip && name == cfg.Host);
  return socket;
}

// Opens and logs in; the error text never holds the password. The parts of the address
// "amqp://user:password@host:port/vhost" go to the library as they are, so reserved characters
// need no escaping (the library's own address parser rejects escaped non-ASCII bytes). A failure
// before the server answered (the connection, TLS, the connection closed during the login) has
// the code kUnavailable; the server's refusal keeps kInternal.
Result<amqp_connection_state_t> Dial(const config::RabbitMQ& cfg, const RabbitOptions& options) {
  if (cfg.Port <= 0 || cfg.Port > 65535) return Errorf("invalid port {}", cfg.Port);
  const auto heartbeat = options.heartbeat.count();
  if (heartbeat < 0 || heartbeat > 65535) return Errorf("invalid heartbeat {}s", heartbeat);
  const int port = static_cast<int>(cfg.Port);
  // An empty path names the server's default virtual host.
  const std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;

  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return Error("out of memory");
  amqp_socket_t* socket = nullptr;
  if (cfg.Tls.Enabled) {
    auto tls = NewTlsSocket(conn, cfg);
    if (!tls.ok()) {
      amqp_destroy_connection(conn);
      return tls.error();
    }
    socket = *tls;
  } else {
    socket = amqp_tcp_socket_new(conn);
  }
  if (socket == nullptr) {
    amqp_destroy_connection(conn);
    return Error("out of memory");
  }
  timeval dial{kDialTimeoutSeconds, 0};
  int rc = amqp_socket_open_noblock(socket, cfg.Host.c_str(), port, &dial);
  if (rc != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return Errorf(ErrorCode::kUnavailable, "dial {} {}:{}: {}", cfg.Tls.Enabled ? "tls" : "tcp",
                  cfg.Host, port, amqp_error_string2(rc));
  }
  timeval rpc{kRpcTimeoutSeconds, 0};
  amqp_set_rpc_timeout(conn, &rpc);
  amqp_rpc_reply_t r =
      amqp_login(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(heartbeat),
                 AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string text;
    ErrorCode code = ErrorCode::kInternal;
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      text = ServerExceptionText(m->reply_code, m->reply_text);
    } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      text = amqp_error_string2(r.library_error);
      code = ErrorCode::kUnavailable;
    } else {
      text = "login failed";
    }
    amqp_destroy_connection(conn);
    return Error(fmt::format("{}: {}", RabbitAddress(cfg), text), code);
  }
  return conn;
}

}  // namespace

std::string RabbitAddress(const config::RabbitMQ& cfg) {
  return fmt::format("{}://{}:{}/{}", cfg.Tls.Enabled ? "amqps" : "amqp", cfg.Host, cfg.Port,
                     cfg.VHost);
}

Result<Opened> NewRabbit(const config::RabbitMQ& cfg, const RabbitOptions& options) {
  if (Status s = CheckTls(kRabbitSection, cfg.Host, cfg.Port, cfg.Tls); !s.ok()) {
    return Errorf("创建AMQP客户端错误: {}: {}", RabbitAddress(cfg), s.message());
  }
  auto conn = Dial(cfg, options);
  if (!conn.ok()) {
    // The server did not answer the login: a handshake of our own may tell why.
    if (conn.error().code() == ErrorCode::kUnavailable) {
      return Errorf("创建AMQP客户端错误: {}", WithTlsCause(conn.error().message(), kRabbitSection,
                                                           cfg.Host, cfg.Port, cfg.Tls));
    }
    return Errorf("创建AMQP客户端错误: {}", conn.error().message());
  }
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    amqp_destroy_connection(*conn);
    return Errorf("创建AMQP客户端错误: eventfd: {}", strerror(errno));
  }
  auto rabbit = std::make_shared<Rabbit>(*conn, wake_fd);
  try {
    rabbit->Start();
  } catch (const std::exception& e) {
    rabbit.reset();  // never started: the destructor only closes what Dial opened
    return Errorf("创建AMQP客户端错误: {}", e.what());
  }
  return Opened{rabbit, [rabbit] { rabbit->Close(); }};
}

}  // namespace platform::mq
