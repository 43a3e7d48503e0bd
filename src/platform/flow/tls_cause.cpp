/*
 * Finds out why TLS to the gateway fails by connecting to it again and looking at what OpenSSL or
 * the peer says. TlsCause drives it: a client set to plaintext gets one unverified handshake, to
 * see whether the port speaks TLS, and any other client gets a verified one. During that handshake
 * OnVerify stores the first certificate error in a Verification, which VerificationCause turns
 * into text. If no certificate error was seen, a plaintext HTTP/2 opening is tried on a second
 * connection. Both connections share one deadline, and an empty text means that no cause was
 * found.
 */
#include "platform/flow/tls_cause.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include "platform/base/text.h"

namespace platform::flow {
namespace {

using Clock = std::chrono::steady_clock;

// The settings that choose the roots, the name and TLS at all, as the causes name them.
constexpr const char* kRootsSetting = "ZEEBE_CA_CERTIFICATE_PATH (zeebe.caCertificatePath)";
constexpr const char* kNameSetting = "ZEEBE_OVERRIDE_AUTHORITY (zeebe.overrideAuthority)";
constexpr const char* kPlaintextSetting =
    "ZEEBE_INSECURE_CONNECTION (zeebe.usePlaintextConnection)";

// A connection closed or reset by the peer must not end the process: while the probe writes,
// SIGPIPE is held back on this thread and a pending one taken away before it is let through.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers a SIGPIPE that was pending before the probe, because that one belongs to somebody
    // else and must not be swallowed by the destructor.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    // The signal has to be consumed while it is still blocked; restoring the old mask first would
    // deliver it. The zero timeout makes sigtimedwait return at once when nothing is pending.
    if (!was_pending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

// Sole owner of a file descriptor, closed on destruction; -1 means none. Connect relies on this to
// drop each failed attempt with a plain continue.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap hands the old descriptor to the source object, whose destructor closes it.
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Host and port of a gateway address ("host:port", "[::1]:port", "dns:///host:port").
std::pair<std::string, std::string> HostPort(std::string_view address) {
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
    address = address.substr(scheme + 3);
    address = address.substr(address.rfind('/') + 1);
  }
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return {std::string(address), ""};
    // For "[::1]:443" the rest is ":443", so the result is "::1" and "443"; the brackets go
    // because getaddrinfo expects a bare address.
    std::string_view rest = address.substr(close + 1);
    return {std::string(address.substr(1, close - 1)),
            std::string(rest.empty() ? rest : rest.substr(1))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), "443"};
  return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// A blocking connection whose reads and writes end at `deadline`; not ok when none could be made.
Socket Connect(const std::string& address, Clock::time_point deadline) {
  const auto [host, port] = HostPort(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return Socket();
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Opened non-blocking so that the wait for the connection can be bounded by poll; a blocking
    // connect would follow the system's own, much longer timeout.
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.ok()) continue;
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{s.fd(), POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      // Writability only says that the attempt is over; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A timeval of zero would mean no timeout at all, so an expired deadline has to return before
    // the options are set. With 1,500,000 microseconds left, the timeval is 1 s and 500,000 us.
    if (left.count() <= 0) return Socket();
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // OpenSSL and the reads below expect a blocking socket; from here on the two timeouts bound
    // the waiting.
    fcntl(s.fd(), F_SETFL, fcntl(s.fd(), F_GETFL) & ~O_NONBLOCK);
    return s;
  }
  return Socket();
}

// Decides between matching the certificate by IP address and by host name, IPv4 and IPv6 alike.
bool IsIpAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string TimeText(const ASN1_TIME* t) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !t || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  char* data = nullptr;
  // The memory BIO's data is not null-terminated, so the text is built from its length and copied
  // before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !name || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The first failure of the certificate check, with what the causes quote of the certificate.
struct Verification {
  int error = X509_V_OK;
  std::string not_before, not_after, issuer;
};

// OpenSSL calls this for each step of the chain check, with ok at 0 for a failure. The
// Verification is found through the SSL object's app data, which TryHandshake sets before
// connecting. Returning ok unchanged keeps OpenSSL's verdict, so a bad certificate still ends the
// handshake.
int OnVerify(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* v = ssl ? static_cast<Verification*>(SSL_get_app_data(ssl)) : nullptr;
  if (!ok && v && v->error == X509_V_OK) {
    v->error = X509_STORE_CTX_get_error(store);
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      v->not_before = TimeText(X509_get0_notBefore(cert));
      v->not_after = TimeText(X509_get0_notAfter(cert));
      v->issuer = NameText(X509_get_issuer_name(cert));
    }
  }
  return ok;
}

// Without PEM text the system's default roots are used; otherwise only the given ones. One PEM
// text may hold several certificates, and one that loads is enough for success.
bool LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) return SSL_CTX_set_default_verify_paths(ctx) == 1;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is freed whether or not the certificate was
    // added.
    if (X509_STORE_add_cert(store, cert) == 1) ++loaded;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  return loaded > 0;
}

// Reached without done, and with verification still at X509_V_OK, means that the failure was not
// about the certificate; TlsCause then tries plaintext.
struct Handshake {
  bool reached = false;  // a connection was made
  bool done = false;     // the handshake completed
  Verification verification;
};

// One TLS handshake with the gateway; `verify`: with the client's roots and name.
Handshake TryHandshake(const TlsSettings& s, bool verify, Clock::time_point deadline) {
  // Declared before the SSL object, which holds a pointer to out.verification and so must be
  // destroyed first.
  Handshake out;
  Socket socket = Connect(s.address, deadline);
  if (!socket.ok()) return out;
  out.reached = true;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return out;
  if (verify) {
    if (!LoadRoots(ctx.get(), s.roots)) return out;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, OnVerify);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return out;
  SSL_set_app_data(ssl.get(), &out.verification);
  // SSL_set_fd does not take ownership of the descriptor; Socket still closes it, after the SSL
  // object is gone.
  SSL_set_fd(ssl.get(), socket.fd());
  // As gRPC offers it: HTTP/2, and the name for servers with several certificates.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn);
  if (!s.name.empty()) {
    // Server name indication carries host names only, so for an IP address just the certificate's
    // address entries are checked and no name is sent.
    if (IsIpAddress(s.name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), s.name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), s.name.c_str());
      SSL_set1_host(ssl.get(), s.name.c_str());
    }
  }
  out.done = SSL_connect(ssl.get()) == 1;
  if (out.done) SSL_shutdown(ssl.get());
  // OpenSSL's error queue belongs to the thread; leftovers could be taken for errors of a later
  // call on it.
  ERR_clear_error();
  return out;
}

// Whether the gateway answers the opening of plaintext HTTP/2 with its SETTINGS frame.
bool SpeaksPlainHttp2(const std::string& address, Clock::time_point deadline) {
  Socket socket = Connect(address, deadline);
  if (!socket.ok()) return false;
  // The client preface, then an empty SETTINGS frame (length 0, type 4, no flags, stream 0).
  static const char kPreface[] =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
      "\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  // Leaves out the literal's closing null: 24 bytes of preface and 9 of the SETTINGS frame make
  // 33. sizeof is needed because the frame itself contains zero bytes, where strlen would stop.
  const std::size_t size = sizeof kPreface - 1;
  if (::send(socket.fd(), kPreface, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    return false;
  }
  unsigned char header[9];
  std::size_t got = 0;
  // A read may bring only part of the 9-byte frame header. A close, an error or a timeout gives n
  // <= 0 and counts as not speaking HTTP/2.
  while (got < sizeof header) {
    const ssize_t n = ::recv(socket.fd(), header + got, sizeof header - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // The header is three bytes of length, then the type; 4 is SETTINGS, which a server must send
  // first.
  return header[3] == 0x04;
}

std::string VerificationCause(const Verification& v, const std::string& name) {
  switch (v.error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return fmt::format("the gateway's certificate has expired (not after {})", v.not_after);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("the gateway's certificate is not valid yet (not before {})",
                         v.not_before);
    // These codes differ in where the chain breaks, but for the operator they all lead to the same
    // setting, the roots.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return fmt::format(
          "the gateway's certificate is not signed by a trusted CA (unknown authority, issuer "
          "{}; {} names the roots)",
          v.issuer, kRootsSetting);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format(
          "the gateway's certificate does not name {} (wrong name; {} names another)", name,
          kNameSetting);
    default:
      return fmt::format("the gateway's certificate is refused: {}",
                         X509_verify_cert_error_string(v.error));
  }
}

}  // namespace

bool MayBeTlsFailure(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE &&
      status.error_code() != grpc::StatusCode::UNKNOWN) {
    return false;
  }
  // Lowercased once because the signs are in lower case: "Ssl handshake failed" matches
  // "handshake".
  const std::string text = AsciiLower(status.error_message());
  for (const char* sign : {"handshake", "certificate", "peer name", "ssl", "tls", "socket closed",
                           "connection reset", "end of file"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::string TlsCause(const TlsSettings& s, std::chrono::milliseconds timeout) {
  // Covers the whole probe, since OpenSSL writes to the socket without MSG_NOSIGNAL.
  NoSigpipe quiet;
  // One deadline for both connections: with a timeout of 3 s and a handshake that took 1 s, the
  // plaintext probe has 2 s left.
  const auto deadline = Clock::now() + timeout;
  if (s.plaintext) {
    const Handshake h = TryHandshake(s, /*verify=*/false, deadline);
    if (h.done) {
      return fmt::format("TLS: the gateway's port speaks TLS, the client plaintext ({} is true)",
                         kPlaintextSetting);
    }
    return "";
  }
  const Handshake h = TryHandshake(s, /*verify=*/true, deadline);
  // An unreachable gateway is not a TLS matter, and a completed handshake leaves nothing to
  // explain.
  if (!h.reached || h.done) return "";
  if (h.verification.error != X509_V_OK) {
    return "TLS: " + VerificationCause(h.verification, s.name);
  }
  if (SpeaksPlainHttp2(s.address, deadline)) {
    return fmt::format("TLS: the gateway's port speaks plaintext, not TLS (set {} to true)",
                       kPlaintextSetting);
  }
  return "";
}

}  // namespace platform::flow
