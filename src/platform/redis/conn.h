#pragma once
// Connections to one Redis server on hiredis and a bounded pool of them. hiredis gives the wire
// protocol only; pooling, timeouts and authentication are done here.

#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/redis/client.h"
#include "platform/redis/tls.h"

namespace platform::redis {

// The connections per server of a pool whose size is not set: 10 per CPU.
size_t DefaultPoolSize();

struct Options {
  // AUTH username password when a username is set (an ACL user), AUTH password when only a
  // password is.
  std::string username;
  std::string password;
  // Every connection over TLS with this set-up; null: plain TCP.
  std::shared_ptr<TlsConfig> tls;
  // Connections per server; 0 picks DefaultPoolSize.
  int64_t pool_size = 0;
  std::chrono::milliseconds dial_timeout{10000};
  // Read and write timeout of every command; a shorter context deadline wins.
  std::chrono::milliseconds io_timeout{10000};
  // Longest wait for a free connection when the pool is exhausted; the context deadline wins.
  std::chrono::milliseconds pool_timeout{11000};
  // Cluster client only: how often the slot map is reloaded when nothing else prompted it, so that
  // a change of owners is seen before a command runs into it; 0 never.
  std::chrono::milliseconds reload_interval{30000};
};

// How a command to one server failed, for a caller that may send it to another one.
enum class SendFailure {
  kNone,       // a reply was read (which may be an error reply)
  kLocal,      // the caller's context ended or the pool was closed before anything was sent
  kUnreached,  // no connection could be had (refused, unreachable, dial or pool time-out):
               // nothing was sent
  kInFlight,   // the connection failed after the commands were written: they may have run
};

// Splits "host:port". Error for a missing or invalid port.
Result<std::pair<std::string, int>> SplitAddr(const std::string& addr);

// Whether the server at `addr` answers TLS within `timeout`: the likely cause when it resets a
// plain connection before answering.
bool SpeaksTls(const std::string& addr, std::chrono::milliseconds timeout);

// Converts a hiredis reply (never null) into a Reply.
Reply ConvertReply(const redisReply* r);
// The reply as a command result: an error reply is its text, a nil reply is "redis: nil".
Status ReplyStatus(const Reply& reply);
// The code of a Redis error reply: kUnavailable for the replies of a server that cannot serve for
// now (LOADING, CLUSTERDOWN, TRYAGAIN, MASTERDOWN, BUSY, READONLY), kInternal otherwise.
ErrorCode ReplyErrorCode(std::string_view reply);

// One connection. Not thread-safe: the pool hands it to one caller at a time.
class Conn {
 public:
  // Connects (dial timeout bounded by the context, the TLS handshake included) and authenticates
  // when a password or a username is set.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& addr,
                                            const Options& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the commands in one write and reads one reply per command. A transport failure
  // (timeout, closed connection) is returned as the error and leaves the connection broken.
  Result<std::vector<Reply>> Round(const Context& ctx,
                                   const std::vector<std::vector<std::string>>& commands);
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args);

  bool broken() const { return broken_; }
  // False when the server has closed the connection (or sent what nobody asked for) while it lay
  // idle: a server that dies or restarts leaves such connections in the pool.
  bool StillOpen();
  const std::string& addr() const { return addr_; }
  // The TLS session of the connection; null when it is plain.
  const TlsStream* tls() const { return tls_.get(); }

 private:
  Conn(redisContext* c, std::string addr, const Options& opts)
      : c_(c), addr_(std::move(addr)), opts_(opts) {}
  Status SetDeadline(const Context& ctx);
  Status Append(const std::vector<std::string>& args);
  Result<Reply> ReadReply();
  Error TransportError();
  // Over TLS: writes the commands appended to the output buffer, and reads one reply.
  Status FlushTls();
  Result<Reply> ReadTlsReply();
  Error TlsError(Error e);

  redisContext* c_;
  std::string addr_;
  Options opts_;
  std::chrono::milliseconds current_timeout_{0};
  bool broken_ = false;
  std::unique_ptr<TlsStream> tls_;
};

// At most pool_size connections to one address; idle ones are reused.
class Pool {
 public:
  Pool(std::string addr, Options opts);
  ~Pool();

  const std::string& addr() const { return addr_; }

  // A connection lent to the caller; broken ones are dropped instead of returned.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // A pooled connection that is still open, or a new one.
  Result<Lease> Acquire(const Context& ctx);

  // Run the commands on one pooled connection. On failure `failure` (when given) tells how far
  // they got, for a caller that may send them to another server.
  Result<std::vector<Reply>> Round(const Context& ctx,
                                   const std::vector<std::vector<std::string>>& commands,
                                   SendFailure* failure = nullptr);
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args,
                   SendFailure* failure = nullptr);
  // The certificate the server presented on a pooled connection (empty fields when the pool's
  // connections are plain).
  Result<PeerCertificate> Peer(const Context& ctx);
  // Closes the idle connections and refuses new leases.
  void Close();

 private:
  void Release(std::unique_ptr<Conn> conn);
  // Runs `send` on a leased connection and classifies its failure.
  template <typename T, typename Send>
  Result<T> Use(const Context& ctx, SendFailure* failure, Send send);

  const std::string addr_;
  const Options opts_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace platform::redis
