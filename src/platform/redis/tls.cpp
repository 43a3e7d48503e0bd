/*
 * Runs TLS client sessions over sockets that are already connected, and turns OpenSSL's errors
 * into messages naming the likely cause or setting. TlsConfig holds the context built from the
 * configuration and the sessions to resume; Connect creates a stream on it and completes the
 * handshake before a deadline, after which Read and Write block on the socket. The socket
 * functions note errno, and the callbacks note verification failures and certificate requests on
 * the stream, where Failure reads them to explain what went wrong. OpenSSL's error queue belongs
 * to the thread, so it is cleared around operations to keep one connection's errors out of
 * another's.
 */
#include "platform/redis/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/base/file.h"

namespace platform::redis {

// OpenSSL's callbacks reach the stream of their connection through this.
struct TlsStreamAccess {
  // Both lookups depend on Connect having stored the stream in the SSL and in the BIO before the
  // handshake starts.
  static TlsStream* Of(SSL* ssl) { return static_cast<TlsStream*>(SSL_get_app_data(ssl)); }
  static TlsStream* Of(BIO* bio) { return static_cast<TlsStream*>(BIO_get_data(bio)); }
  static int& last_errno(TlsStream* s) { return s->last_errno_; }
  static bool nonblocking(TlsStream* s) { return s->nonblocking_; }
  static int fd(TlsStream* s) { return s->fd_; }
  static void AskedForCertificate(TlsStream* s) { s->asked_for_certificate_ = true; }
  static void Verified(TlsStream* s, int error, X509* cert);
  static void NewSession(TlsStream* s, SSL_SESSION* session) {
    // Passes on the reference that OnNewSession claims by returning 1; KeepSession becomes its
    // owner.
    s->config_->KeepSession(s->session_key_, session);
  }
};

namespace {

// The largest certificate or key file read; a system bundle of roots is some hundred kilobytes.
constexpr std::size_t kMaxPemBytes = 16 << 20;

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !name || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  // The text in a memory BIO has no terminating zero, so its length has to be taken along with the
  // pointer.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string TimeText(const ASN1_TIME* t) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !t || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool IsIpAddress(const std::string& name) {
  // Sized for the 16 bytes of an IPv6 address, which also holds the 4 of IPv4. Only the result of
  // the parse counts; the bytes are discarded.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// OpenSSL's reason for the last error of this thread, emptying its queue.
std::string OpenSslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  // The reason is a static string of OpenSSL's, so it remains valid after the queue has been
  // cleared.
  return reason ? reason : "unknown error";
}

// ---- The socket under the session: send and recv on the connection's descriptor. Written here
// rather than taken from OpenSSL's socket BIO, which sends without MSG_NOSIGNAL: a write to a
// connection the server has closed would raise SIGPIPE and end the process.

int BioWrite(BIO* bio, const char* data, int size) {
  TlsStream* s = TlsStreamAccess::Of(bio);
  BIO_clear_retry_flags(bio);
  // MSG_DONTWAIT affects this one call and leaves the descriptor's own mode alone, so the
  // handshake can wait with poll while later writes block on the same socket.
  const int flags = MSG_NOSIGNAL | (TlsStreamAccess::nonblocking(s) ? MSG_DONTWAIT : 0);
  while (true) {
    const ssize_t n = ::send(TlsStreamAccess::fd(s), data, static_cast<size_t>(size), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // Saved at once, because later calls may overwrite errno before Failure gets to read it.
    TlsStreamAccess::last_errno(s) = errno;
    // A blocking socket's send time-out ends the same way.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int size) {
  TlsStream* s = TlsStreamAccess::Of(bio);
  BIO_clear_retry_flags(bio);
  const int flags = TlsStreamAccess::nonblocking(s) ? MSG_DONTWAIT : 0;
  while (true) {
    const ssize_t n = ::recv(TlsStreamAccess::fd(s), data, static_cast<size_t>(size), flags);
    // 0 means the server closed its side. It is returned without a retry flag and with last_errno_
    // untouched, which is how Failure tells a plain close from a socket error.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    TlsStreamAccess::last_errno(s) = errno;
    // The retry flag makes SSL_get_error report WANT_READ: Connect then polls for more, while
    // Failure reports a time-out for a blocking read.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and takes a 0 as failure. Nothing is buffered here,
// so a flush has nothing to do and succeeds; 0 tells OpenSSL that other requests are unsupported.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // A BIO that is not marked as initialised refuses reads and writes.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  // Built once, on first use, and kept for the life of the process, since each BIO made from it
  // points back to it.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "redis socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// ---- OpenSSL's callbacks.

int OnVerify(int ok, X509_STORE_CTX* store) {
  // Verification passes only its store context; the SSL is attached to that, and the stream to the
  // SSL.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ok && ssl) {
    if (TlsStream* s = TlsStreamAccess::Of(ssl)) {
      TlsStreamAccess::Verified(s, X509_STORE_CTX_get_error(store),
                                X509_STORE_CTX_get_current_cert(store));
    }
  }
  // The verdict goes back unchanged: this callback takes notes and never accepts a certificate
  // that OpenSSL has rejected.
  return ok;
}

// Called when the server asks for a client certificate, whether the client has one or not.
int OnCertificateRequest(SSL* ssl, void*) {
  if (TlsStream* s = TlsStreamAccess::Of(ssl)) TlsStreamAccess::AskedForCertificate(s);
  return 1;  // go on, with the certificate set up or none
}

int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  // Under TLS 1.3 session tickets arrive after the handshake, so this can run in the middle of a
  // later Read or Idle.
  TlsStream* s = TlsStreamAccess::Of(ssl);
  // Returning 0 leaves the reference with OpenSSL, which releases it.
  if (!s) return 0;
  TlsStreamAccess::NewSession(s, session);
  return 1;  // the session is kept: its reference is ours
}

// A key file is never asked for a passphrase (OpenSSL's default would read the terminal).
int NoPassphrase(char*, int, int, void*) { return 0; }

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemoryBio(const std::string& text) {
  // The BIO reads the string in place without copying it, so the text must outlive the BIO. The
  // callers keep the file's contents in a local variable for that reason.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

Status LoadRoots(SSL_CTX* ctx, const std::string& path) {
  auto pem = ReadFile(path, kMaxPemBytes);
  if (!pem.ok()) return Errorf("redis.caFile: {}", pem.error().message());
  BioPtr bio = MemoryBio(*pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    // The store takes a reference of its own, so ours is released whether or not the certificate
    // was added.
    if (X509_STORE_add_cert(store, cert) == 1) ++loaded;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  // Without a single root every server would be rejected during the handshake, so an unusable file
  // is reported here, where its path is known.
  if (loaded == 0) return Errorf("redis.caFile {}: no PEM certificate in it", path);
  return Status::Ok();
}

Status LoadClientCertificate(SSL_CTX* ctx, const std::string& cert_path,
                             const std::string& key_path) {
  auto pem = ReadFile(cert_path, kMaxPemBytes);
  if (!pem.ok()) return Errorf("redis.certFile: {}", pem.error().message());
  BioPtr bio = MemoryBio(*pem);
  // The first certificate in the file is taken as the client's own, so it must come before the
  // intermediates.
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
  if (!leaf) {
    ERR_clear_error();
    return Errorf("redis.certFile {}: no PEM certificate in it", cert_path);
  }
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference by now, so this one is released on success and on failure
  // alike.
  X509_free(leaf);
  if (used != 1) return Errorf("redis.certFile {}: {}", cert_path, OpenSslReason());
  // Intermediate certificates after the first one go with it.
  while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    // Unlike SSL_CTX_use_certificate, add0 takes over our reference when it succeeds; freeing the
    // certificate then would leave the context with a dangling pointer.
    if (SSL_CTX_add0_chain_cert(ctx, more) != 1) X509_free(more);
  }
  ERR_clear_error();

  auto key_pem = ReadFile(key_path, kMaxPemBytes);
  if (!key_pem.ok()) return Errorf("redis.keyFile: {}", key_pem.error().message());
  BioPtr key_bio = MemoryBio(*key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr);
  if (!key) {
    ERR_clear_error();
    return Errorf("redis.keyFile {}: no PEM private key in it (or one under a passphrase)",
                  key_path);
  }
  const int key_used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // The certificate was set first so that the key can be compared with it here. A mismatch shows
  // up when the configuration is loaded instead of at the first connection.
  if (key_used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Errorf("redis.keyFile {} is not the key of the certificate of redis.certFile {}",
                  key_path, cert_path);
  }
  return Status::Ok();
}

}  // namespace

void TlsStreamAccess::Verified(TlsStream* s, int error, X509* cert) {
  if (s->verify_error_ != X509_V_OK) return;  // the first failure is the cause
  s->verify_error_ = error;
  // Some failures concern no particular certificate. The details are copied as text because the
  // certificate is only borrowed for the duration of the callback.
  if (cert) {
    s->verify_not_before_ = TimeText(X509_get0_notBefore(cert));
    s->verify_not_after_ = TimeText(X509_get0_notAfter(cert));
    s->verify_issuer_ = NameText(X509_get_issuer_name(cert));
  }
}

// ---- TlsConfig

Result<std::shared_ptr<TlsConfig>> TlsConfig::New(const config::TLS& section) {
  // Two empty or two filled settings compare equal and pass; exactly one filled setting is an
  // error.
  if (section.CertFile.empty() != section.KeyFile.empty()) {
    return Error(
        section.CertFile.empty()
            ? "redis.keyFile is set without redis.certFile: a client certificate needs both"
            : "redis.certFile is set without redis.keyFile: a client certificate needs both");
  }
  // Owned from here on, so that each early return below frees the context through the destructor.
  std::shared_ptr<TlsConfig> out(new TlsConfig());
  out->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!out->ctx_) return Errorf("redis: TLS: {}", OpenSslReason());
  out->ca_file_ = section.CaFile;
  out->server_name_ = section.ServerName;
  SSL_CTX* ctx = out->ctx_;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  // With SSL_VERIFY_PEER a client ends the handshake when the server's certificate fails
  // verification. The expected name differs per connection, so Connect sets it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, OnVerify);
  // The roots come either from the system or from the configured file: setting a file replaces the
  // system's roots and does not add to them.
  if (section.CaFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Errorf("redis: TLS: the system's roots: {}", OpenSslReason());
    }
  } else if (Status s = LoadRoots(ctx, section.CaFile); !s.ok()) {
    return s.error();
  }
  if (!section.CertFile.empty()) {
    if (Status s = LoadClientCertificate(ctx, section.CertFile, section.KeyFile); !s.ok()) {
      return s.error();
    }
    out->client_certificate_ = true;
  }
  SSL_CTX_set_cert_cb(ctx, OnCertificateRequest, nullptr);
  // Client mode makes OpenSSL report new sessions to OnNewSession, and NO_INTERNAL_STORE stops it
  // from keeping them as well. They live in sessions_, where they can be found by address and
  // name.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  return out;
}

std::shared_ptr<TlsConfig> TlsConfig::Probe() {
  // Built once and shared by all probes. If the context could not be created, that result is kept
  // too, and each later call returns null.
  static const std::shared_ptr<TlsConfig> probe = [] {
    std::shared_ptr<TlsConfig> out(new TlsConfig());
    out->ctx_ = SSL_CTX_new(TLS_client_method());
    // Nothing is sent over a probe's session: whom it reached does not matter, only whether it
    // speaks TLS.
    if (out->ctx_) SSL_CTX_set_verify(out->ctx_, SSL_VERIFY_NONE, nullptr);
    return out;
  }();
  return probe->ctx_ ? probe : nullptr;
}

TlsConfig::~TlsConfig() {
  // Each entry owns one reference. Streams share ownership of their config, so none of them can
  // still be using the context here.
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string TlsConfig::RootsText() const {
  return ca_file_.empty() ? "the system's roots" : "the roots of redis.caFile " + ca_file_;
}

SSL_SESSION* TlsConfig::TakeSession(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // A session that can no longer be resumed is removed at once, and the caller goes on with a full
  // handshake.
  if (!SSL_SESSION_is_resumable(it->second)) {
    SSL_SESSION_free(it->second);
    sessions_.erase(it);
    return nullptr;
  }
  // The session stays in the map for other connections, and the caller gets a reference of its own
  // to free. It is added under the lock, since otherwise KeepSession or DropSession on another
  // thread could free the session first.
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

void TlsConfig::KeepSession(const std::string& key, SSL_SESSION* session) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new key starts with a null pointer. For a known key the newest session replaces the older
  // one, whose reference is released.
  SSL_SESSION*& kept = sessions_[key];
  if (kept) SSL_SESSION_free(kept);
  kept = session;
}

void TlsConfig::DropSession(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  SSL_SESSION_free(it->second);
  sessions_.erase(it);
}

// ---- TlsStream

TlsStream::TlsStream(std::shared_ptr<TlsConfig> config, int fd, std::string addr)
    : config_(std::move(config)), fd_(fd), addr_(std::move(addr)) {}

TlsStream::~TlsStream() {
  // Null when Connect failed before it had an SSL object.
  if (!ssl_) return;
  // A close_notify when it can go at once; the socket is closed by its owner.
  nonblocking_ = true;
  // SSL_shutdown is an error while a handshake is unfinished, so a stream that failed in Connect
  // skips it.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
  // Frees the BIO too, which SSL_set_bio handed over.
  SSL_free(ssl_);
}

Result<std::unique_ptr<TlsStream>> TlsStream::Connect(
    std::shared_ptr<TlsConfig> config, int fd, const std::string& addr, const std::string& host,
    std::chrono::steady_clock::time_point deadline) {
  ERR_clear_error();
  std::unique_ptr<TlsStream> s(new TlsStream(config, fd, addr));
  s->ssl_ = SSL_new(config->ctx_);
  BIO* bio = s->ssl_ ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) return Errorf(ErrorCode::kUnavailable, "redis: {}: TLS: {}", addr, OpenSslReason());
  BIO_set_data(bio, s.get());
  // One BIO serves both directions, and the SSL takes over its single reference, so it must not be
  // freed separately.
  SSL_set_bio(s->ssl_, bio, bio);
  SSL_set_app_data(s->ssl_, s.get());
  const std::string& name = config->NameFor(host);
  if (name.empty()) {
    // A probe: no name to check.
  } else if (IsIpAddress(name)) {
    // The server name extension carries host names only, so nothing is sent for an address; it is
    // matched against the IP addresses in the certificate.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl_), name.c_str());
  } else {
    // Tells the server which name is wanted, so that one with several certificates can choose.
    // SSL_set1_host below is what has the certificate checked against it.
    SSL_set_tlsext_host_name(s->ssl_, name.c_str());
    // A wildcard must fill its whole label: *.example.com matches a.example.com, but
    // a*.example.com does not.
    SSL_set_hostflags(s->ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(s->ssl_, name.c_str());
  }
  s->name_ = name;
  // A resumed session skips the certificate check, so the name is part of the key: the same
  // address under another name does a full handshake and is checked against that name.
  s->session_key_ = addr + " " + name;
  if (SSL_SESSION* session = config->TakeSession(s->session_key_)) {
    SSL_set_session(s->ssl_, session);
    // SSL_set_session took its own reference; this releases the one from TakeSession.
    SSL_SESSION_free(session);
  }

  // The handshake waits with poll, so that it ends at the deadline however the server answers.
  s->nonblocking_ = true;
  while (true) {
    ERR_clear_error();
    // Reset before each attempt so that 0 afterwards means no socket error occurred, which Failure
    // reads as a plain close.
    s->last_errno_ = 0;
    const int ret = SSL_connect(s->ssl_);
    if (ret == 1) break;
    const int err = SSL_get_error(s->ssl_, ret);
    const short events =
        err == SSL_ERROR_WANT_READ ? POLLIN : (err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0);
    if (events == 0) {
      // The kept session may be what the server rejected, so the next attempt starts with a full
      // handshake.
      config->DropSession(s->session_key_);
      return s->Failure(ret, /*handshake=*/true);
    }
    int ready = 0;
    do {
      // Computed anew after each interruption, so signals cannot extend the wait. Fractions are
      // cut off: with 0.9 ms left the count is 0 and the loop ends, leaving ready at 0 or below,
      // which counts as a time-out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, events, 0};
      ready = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      return Errorf(ErrorCode::kDeadlineExceeded,
                    "redis: {}: TLS: the server did not answer TLS within the dial time-out: is "
                    "it a plain port?",
                    addr);
    }
  }
  // From here on calls block, limited by the time-outs of the socket itself.
  s->nonblocking_ = false;
  return s;
}

Error TlsStream::Failure(int ret, bool handshake) {
  // Must come before the queue is cleared, because SSL_get_error looks at the queue as well as at
  // ret.
  const int err = SSL_get_error(ssl_, ret);
  const unsigned long e = ERR_peek_last_error();
  // Reason numbers are unique only within one OpenSSL library, so a number from another one must
  // not be compared with the SSL_R_ codes below.
  const int reason = ERR_GET_LIB(e) == ERR_LIB_SSL ? ERR_GET_REASON(e) : 0;
  const char* reason_text = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  auto tls = [&](std::string cause) {
    return Errorf(ErrorCode::kUnavailable, "redis: {}: TLS: {}", addr_, cause);
  };
  // On a blocking socket a wish to retry means that its time-out has passed. During the handshake
  // Connect deals with it by polling.
  if (!handshake && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
    return Errorf(ErrorCode::kDeadlineExceeded, "redis: {}: i/o timeout", addr_);
  }
  // Checked before closings and alerts, as those may merely follow from our own refusal of the
  // certificate.
  if (verify_error_ != X509_V_OK) {
    switch (verify_error_) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return tls(
            fmt::format("the server's certificate has expired (not after {})", verify_not_after_));
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return tls(fmt::format("the server's certificate is not valid yet (not before {})",
                               verify_not_before_));
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_CERT_UNTRUSTED:
        return tls(fmt::format(
            "the server's certificate is not signed by a trusted CA (issuer {}; trusted: {})",
            verify_issuer_, config_->RootsText()));
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return tls(fmt::format(
            "the server's certificate does not name {} (wrong name; redis.serverName sets the "
            "name expected)",
            name_));
      default:
        return tls(fmt::format("the server's certificate is refused: {}",
                               X509_verify_cert_error_string(verify_error_)));
    }
  }
  // A server that requires a client certificate and got none closes the connection, with an
  // alert or without; under TLS 1.3 only after the client's side of the handshake is done, so
  // that the first reply fails instead.
  const bool closed = err == SSL_ERROR_ZERO_RETURN ||
                      (err == SSL_ERROR_SYSCALL &&
                       (last_errno_ == 0 || last_errno_ == ECONNRESET || last_errno_ == EPIPE)) ||
                      reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  // Alerts a server may send when it misses or refuses a client certificate. A handshake failure
  // is the vaguest of them: it counts when no certificate was given, but not as proof that a given
  // one was refused.
  const bool certificate_alert =
      reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
      reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE || reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA ||
      reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE ||
      reason == SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED ||
      reason == SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED ||
      reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN ||
      reason == SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE ||
      reason == SSL_R_TLSV1_ALERT_ACCESS_DENIED || reason == SSL_R_TLSV1_ALERT_DECRYPT_ERROR;
  // Once data has arrived the server has accepted the client, so a later close is not blamed on
  // the certificate. Under TLS 1.3 a missing certificate shows up in the first Read, with
  // handshake false, and is still explained here.
  if (!received_data_) {
    const bool given = config_->has_client_certificate();
    if (asked_for_certificate_ && !given && (closed || certificate_alert)) {
      return tls(
          "the server requires a client certificate and none is set (redis.certFile and "
          "redis.keyFile)");
    }
    // The server's alert may not arrive: one that closes at once resets the connection while
    // the client's last message is still unread there.
    if (given && certificate_alert && reason != SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE) {
      return tls(fmt::format("the server refused the client certificate of redis.certFile ({})",
                             reason_text ? reason_text : "refused"));
    }
    if (given && asked_for_certificate_ && closed) {
      return tls(
          "the server refused the client certificate of redis.certFile (it closed the "
          "connection after asking for it)");
    }
  }
  if (handshake) {
    // A plain port answers the client's first message with bytes that do not form a TLS record,
    // which OpenSSL reports with reasons like these.
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_UNEXPECTED_MESSAGE) {
      return tls("the server did not answer TLS: is it a plain port?");
    }
    if (closed) {
      return tls(last_errno_ != 0
                     ? fmt::format("the server ended the handshake: {}", std::strerror(last_errno_))
                     : "the server closed the connection during the handshake");
    }
    return tls(reason_text ? reason_text : "handshake failed");
  }
  if (closed) {
    if (last_errno_ != 0) {
      return Errorf(ErrorCode::kUnavailable, "redis: {}: {}", addr_, std::strerror(last_errno_));
    }
    return Errorf(ErrorCode::kUnavailable, "redis: {}: Server closed the connection", addr_);
  }
  if (err == SSL_ERROR_SYSCALL && last_errno_ != 0) {
    return Errorf(ErrorCode::kUnavailable, "redis: {}: {}", addr_, std::strerror(last_errno_));
  }
  return tls(reason_text ? reason_text : "connection error");
}

Status TlsStream::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // Stale errors in the queue would make SSL_get_error misjudge this call.
    ERR_clear_error();
    last_errno_ = 0;
    size_t n = 0;
    const int ret = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
    if (ret != 1) return Failure(ret, /*handshake=*/false);
    // Without partial-write mode SSL_write_ex succeeds only when everything was taken, so the loop
    // normally runs once. Empty data never reaches it and succeeds.
    done += n;
  }
  return Status::Ok();
}

Result<size_t> TlsStream::Read(char* buf, size_t size) {
  ERR_clear_error();
  last_errno_ = 0;
  size_t n = 0;
  const int ret = SSL_read_ex(ssl_, buf, size, &n);
  // The server closing the connection arrives here as an error too, so a successful read has at
  // least one byte.
  if (ret != 1) return Failure(ret, /*handshake=*/false);
  received_data_ = true;
  return n;
}

bool TlsStream::Idle() {
  // Decrypted bytes that nobody has read belong to an earlier exchange; the next command would
  // take them for its reply.
  if (SSL_pending(ssl_) > 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;  // nothing came: the common case, one system call
  // Something came: records other than data (session tickets) leave the connection usable.
  nonblocking_ = true;
  ERR_clear_error();
  char byte;
  size_t n = 0;
  // Reading processes waiting records, and new tickets reach OnNewSession on the way. WANT_READ
  // means no data was among them, so the connection is usable. A byte read is unexpected data and
  // is lost, and a close gives another error; both make the result false.
  const int ret = SSL_read_ex(ssl_, &byte, 1, &n);
  const bool usable = ret != 1 && SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  // Later reads and writes must block again, or they would report a time-out whenever the server
  // is not ready at once.
  nonblocking_ = false;
  return usable;
}

bool TlsStream::ServerAnswers(int fd, const std::string& addr,
                              std::chrono::steady_clock::time_point deadline) {
  auto probe = TlsConfig::Probe();
  // The temporary stream ends here and may send its close_notify, so the descriptor cannot carry
  // plain commands afterwards. It remains open for the caller to close.
  return probe && Connect(probe, fd, addr, "", deadline).ok();
}

PeerCertificate TlsStream::peer() const {
  PeerCertificate out;
  // The certificate is borrowed from the session and must not be freed; without one both fields
  // stay empty.
  if (const X509* cert = SSL_get0_peer_certificate(ssl_)) {
    out.subject = NameText(X509_get_subject_name(cert));
    out.issuer = NameText(X509_get_issuer_name(cert));
  }
  return out;
}

// True when the server accepted the session offered by Connect, false after a full handshake.
bool TlsStream::resumed() const { return SSL_session_reused(ssl_) == 1; }

}  // namespace platform::redis
