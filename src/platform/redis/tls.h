#pragma once
// Redis connections over TLS. hiredis 0.14 has no TLS of its own: it keeps the protocol (command
// formatting into the connection's output buffer, reply parsing) and the bytes go through an
// OpenSSL session on the connection's own socket, written here with OpenSSL directly.
//
// The server's certificate and name are always verified: against the roots of redis.caFile when
// set, the system's otherwise; the name is redis.serverName when set, the connection's host
// otherwise (an IP address is checked as an IP address). A client certificate is offered when
// redis.certFile and redis.keyFile name one. Sessions are resumed on new connections to a server
// that handed out a ticket, so that a growing pool or a reconnection costs no full handshake.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/config/sections.h"

// OpenSSL's types, without its headers in every user of the connections.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace platform::redis {

// The TLS set-up shared by every connection of one client. Safe for concurrent use.
class TlsConfig {
 public:
  // Reads the files the section names. Errors name the setting and the file, never what it holds
  // ("redis.caFile /etc/x.pem: no PEM certificate in it").
  static Result<std::shared_ptr<TlsConfig>> New(const config::TLS& section);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // The name the certificate of a server reached at `host` must carry.
  const std::string& NameFor(const std::string& host) const {
    return server_name_.empty() ? host : server_name_;
  }
  // Where the trusted roots come from, for messages: "redis.caFile <path>" or "the system's
  // roots".
  std::string RootsText() const;
  bool has_client_certificate() const { return client_certificate_; }

 private:
  friend class TlsStream;
  friend struct TlsStreamAccess;
  TlsConfig() = default;
  // The set-up of ServerAnswers.
  static std::shared_ptr<TlsConfig> Probe();
  // A session to resume for `key` (server and name), with a reference of its own; null if none.
  SSL_SESSION* TakeSession(const std::string& key);
  void KeepSession(const std::string& key, SSL_SESSION* session);
  void DropSession(const std::string& key);

  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_, server_name_;
  bool client_certificate_ = false;
  std::mutex mu_;  // guards sessions_
  std::unordered_map<std::string, SSL_SESSION*> sessions_;
};

// The certificate a server presented and the client verified.
struct PeerCertificate {
  std::string subject, issuer;  // RFC 2253 text ("CN=localhost")
};

// One TLS session over a connected socket, owned by one connection. Not thread-safe. Failures are
// errors naming the address ("redis: 127.0.0.1:6380: TLS: ..."); a time-out is kDeadlineExceeded
// ("redis: <addr>: i/o timeout"), every other failure kUnavailable.
class TlsStream {
 public:
  // Shakes hands over `fd` (connected, blocking) until `deadline`, verifying the server's
  // certificate for the name NameFor(host).
  static Result<std::unique_ptr<TlsStream>> Connect(std::shared_ptr<TlsConfig> config, int fd,
                                                    const std::string& addr,
                                                    const std::string& host,
                                                    std::chrono::steady_clock::time_point deadline);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Writes all of `data`, blocking up to the socket's send time-out.
  Status Write(std::string_view data);
  // Reads at least one byte of data into `buf`, blocking up to the socket's receive time-out.
  Result<size_t> Read(char* buf, size_t size);
  // Whether a connection that lay idle can take a command: what the server sent meanwhile (session
  // tickets) is taken in; data, a close or an error mean it cannot.
  bool Idle();

  // Whether the server on `fd` (connected, blocking) completes a TLS handshake before
  // `deadline`. Only that: for telling a plain client at a TLS port what went wrong. Nothing is
  // sent over the session, so its certificate is not looked at.
  static bool ServerAnswers(int fd, const std::string& addr,
                            std::chrono::steady_clock::time_point deadline);

  PeerCertificate peer() const;
  // Whether the handshake resumed an earlier session.
  bool resumed() const;

 private:
  TlsStream(std::shared_ptr<TlsConfig> config, int fd, std::string addr);
  // The error of a failed OpenSSL call that returned `ret`.
  Error Failure(int ret, bool handshake);
  friend struct TlsStreamAccess;

  std::shared_ptr<TlsConfig> config_;
  SSL* ssl_ = nullptr;
  const int fd_;
  const std::string addr_;
  std::string name_;  // the name the certificate must carry
  std::string session_key_;
  // Set by the socket's callbacks: the errno of the last failed receive or send, and whether they
  // may not block (the handshake and Idle wait with poll instead).
  int last_errno_ = 0;
  bool nonblocking_ = false;
  // Set by OpenSSL's callbacks.
  bool asked_for_certificate_ = false;
  int verify_error_ = 0;
  std::string verify_not_before_, verify_not_after_, verify_issuer_;
  bool received_data_ = false;  // a reply came over this connection
};

}  // namespace platform::redis
