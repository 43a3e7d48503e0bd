/*
 * Explains how a client's TLS settings fare, in two parts: CheckFiles inspects the PEM files
 * without a connection, and Run makes one handshake and turns what it saw into a Seen. Run opens a
 * non-blocking Socket, joins OpenSSL to it through a BIO pair that Wire pumps, and lets Wire and
 * the callbacks fill one Observed, from which the cause is chosen. Handshake and Describe both
 * call Run and differ in whether a late refusal of the client certificate is awaited. One
 * deadline, fixed when Run starts, bounds the waits on the socket. OpenSSL's error queue belongs
 * to the thread, so it is cleared around the calls that may fill it.
 */
#include "platform/tlscheck/tlscheck.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/file.h"

namespace platform::tlscheck {
namespace {

using Clock = std::chrono::steady_clock;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// How long a server that asked for a client certificate is given to refuse it after the handshake
// (TLS 1.3 servers check it only once the client has finished).
constexpr std::chrono::milliseconds kRefusalWait{500};

// ---- Files ----

Result<std::string> ReadPem(const std::string& setting, const std::string& path) {
  auto text = ReadFile(path, kMaxPemBytes);
  if (!text.ok()) return Errorf("{} {}: {}", setting, path, text.error().message());
  return text;
}

// The BIO is a read-only view that does not copy the text, so `text` must outlive it. The cast to
// int holds for anything up to kMaxPemBytes (1048576).
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// PEM blocks of other types are skipped, so a file with the key ahead of the certificate works
// too. Null means that no certificate could be parsed.
X509Ptr FirstCertificate(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  // A failed or exhausted PEM read leaves an entry in the thread's error queue, which a later
  // SSL_get_error could take for its own.
  ERR_clear_error();
  return cert;
}

// A key is never decrypted here: there is no passphrase to give, and OpenSSL's default would ask
// for one on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// A PKCS#8 key shows its encryption in the BEGIN line, a traditional one in a Proc-Type header, so
// both spellings are searched for.
bool Encrypted(const std::string& pem) {
  return pem.find("ENCRYPTED PRIVATE KEY") != std::string::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// ---- Texts about certificates ----

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !name || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  // The bytes belong to the BIO and are not zero-terminated: they are copied by length before
  // `bio` is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  // std::tm counts years from 1900 and months from 0, so January 2027 arrives as tm_year 127 and
  // tm_mon 0 and prints as 2027-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "DNS:localhost, IP:127.0.0.1": the names a certificate is valid for.
std::string AltNames(X509* cert) {
  std::vector<std::string> out;
  // The decoded list is a new allocation owned by this function. It is null when the certificate
  // has no such extension; the loop is then skipped and the free below does nothing.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      // ASN.1 strings carry their own length and may hold zero bytes, so the text is built from
      // pointer and length.
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                         static_cast<std::size_t>(ASN1_STRING_length(s))));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
      if (inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) {
        out.push_back(std::string("IP:") + text);
      }
    }
  }
  GENERAL_NAMES_free(names);
  // Without a DNS or IP entry the subject stands in, so CertificateText then shows the subject
  // twice.
  if (out.empty()) return NameText(X509_get_subject_name(cert));
  return fmt::format("{}", fmt::join(out, ", "));
}

std::string CertificateText(X509* cert) {
  return fmt::format("{} ({}), issued by {}, valid until {}", NameText(X509_get_subject_name(cert)),
                     AltNames(cert), NameText(X509_get_issuer_name(cert)),
                     TimeText(X509_get0_notAfter(cert)));
}

// ---- The connection ----

class Socket {
 public:
  // Sole owner of a descriptor, closed on destruction. -1 stands for no connection, which is how
  // Connect reports failure.
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // The source is left with -1, so its destructor does not close the descriptor that has moved
  // here.
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  int fd() const { return fd_; }

 private:
  int fd_;
};

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Whether `events` came before the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisLeft(deadline));
    // After a signal the time left is computed again from the deadline, so repeated signals cannot
    // stretch the wait.
    if (n < 0 && errno == EINTR) continue;
    // poll() also returns 1 for an error or a hang-up, so true means only that the next call on
    // the socket will not block; that call tells what happened.
    return n == 1;
  }
}

// A non-blocking connection to the first address of the host that accepts one in time.
Socket Connect(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return Socket();
  }
  // Frees the address list on each return below; `a` only points into it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // A non-blocking connect() returns at once, which lets WaitFor apply the deadline. The
    // deadline covers all the addresses together, not each one.
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.fd() < 0) continue;
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) == 0) return s;
    // Leaving the iteration destroys `s`, which closes this attempt before the next address is
    // tried.
    if (errno != EINPROGRESS || !WaitFor(s.fd(), POLLOUT, deadline)) continue;
    // Becoming writable only says that the attempt has ended. SO_ERROR says how: 0 when connected,
    // otherwise an error such as ECONNREFUSED.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return s;
  }
  return Socket();
}

// What happened on the wire and in the checks during one handshake.
struct Observed {
  int first_byte = -1;  // of the server's answer: 0x16 opens a TLS handshake, 0x15 an alert
  bool asked_for_certificate = false;
  int verify_error = X509_V_OK;        // the first failed check of the server's certificate
  X509Ptr failed{nullptr, X509_free};  // the certificate it failed on
  unsigned long ssl_error = 0;  // OpenSSL's error when the handshake or the read after it failed
};

// OpenSSL calls this for the steps of the chain check. It only takes notes and returns `ok`
// unchanged, so a failed check still ends the handshake; returning 1 here would accept any
// certificate.
int OnVerify(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl ? static_cast<Observed*>(SSL_get_app_data(ssl)) : nullptr;
  // Only the first failure is kept, so the reported error and the certificate in `failed` belong
  // together.
  if (!ok && seen && seen->verify_error == X509_V_OK) {
    seen->verify_error = X509_STORE_CTX_get_error(store);
    // The store only lends its current certificate. `failed` outlives the check and frees what it
    // holds, so it needs a reference of its own.
    if (X509* cert = X509_STORE_CTX_get_current_cert(store); cert && X509_up_ref(cert) == 1) {
      seen->failed.reset(cert);
    }
  }
  return ok;
}

// Called on a client only when the server asks for a certificate.
int OnCertificateRequest(SSL*, void* arg) {
  // Reached whether or not a certificate is configured. Returning 1 lets the handshake go on with
  // what the context holds, possibly nothing, and leaves the verdict to the server.
  static_cast<Observed*>(arg)->asked_for_certificate = true;
  return 1;
}

// How one Wire::Run ended. kTimeout comes only from waiting for input; output that cannot be sent,
// even for lack of time, counts as kClosed.
enum class Outcome { kDone, kFailed, kClosed, kTimeout };

// OpenSSL talks to a memory pair; the bytes go over the socket here, with send() that cannot
// raise SIGPIPE and with every wait bounded by the deadline.
class Wire {
 public:
  // Owns none of the three: the socket, the network end of the pair and the Observed must outlive
  // the Wire.
  Wire(int fd, BIO* network, Observed& seen) : fd_(fd), network_(network), seen_(seen) {}

  // Drives a handshake (`read` false) or one read after it until it completes or fails.
  Outcome Run(SSL* ssl, bool read, Clock::time_point deadline) {
    // Each round lets OpenSSL advance, sends what it produced, and waits for input only if it
    // asked for some. Sending comes before waiting because the server may be waiting for exactly
    // those bytes.
    for (;;) {
      char byte;
      const int r = read ? SSL_read(ssl, &byte, 1) : SSL_do_handshake(ssl);
      const int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      // Peeking leaves the queue as it is; the caller clears it after Run.
      if (error == SSL_ERROR_SSL) seen_.ssl_error = ERR_peek_last_error();
      // Whatever OpenSSL wrote goes out, an alert after a failure too.
      const bool sent = Send(deadline);
      // OpenSSL may be done while its last flight is still in the pair. If that could not be sent,
      // the server never saw the end of the handshake, so it is not reported as kDone.
      if (error == SSL_ERROR_NONE) return sent ? Outcome::kDone : Outcome::kClosed;
      // The pair's buffer was full and Send has just emptied it, so OpenSSL can go on without
      // waiting for the server.
      if (error == SSL_ERROR_WANT_WRITE) continue;
      // Tested before `sent`, so a failure OpenSSL has already established is not hidden by a
      // socket that would not take the alert.
      if (error != SSL_ERROR_WANT_READ) return Outcome::kFailed;
      if (!sent) return Outcome::kClosed;
      const Outcome received = Receive(deadline);
      if (received != Outcome::kDone) return received;
    }
  }

 private:
  bool Send(Clock::time_point deadline) {
    char buf[16384];
    for (;;) {
      const int n = BIO_read(network_, buf, sizeof buf);
      // Nothing left in the pair: all that OpenSSL wrote has gone out.
      if (n <= 0) return true;
      // send() may take only a part. With n = 1000 and a first send of 600, `off` becomes 600 and
      // the next call offers the remaining 400.
      for (int off = 0; off < n;) {
        const ssize_t w = ::send(fd_, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w > 0) {
          off += static_cast<int>(w);
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!WaitFor(fd_, POLLOUT, deadline)) return false;
        } else {
          return false;
        }
      }
    }
  }

  Outcome Receive(Clock::time_point deadline) {
    // The number of bytes the pair is sure to accept. recv() is capped by it, so the BIO_write
    // below can take the whole piece and no record loses its tail.
    const std::size_t room = BIO_ctrl_get_write_guarantee(network_);
    if (room == 0) return Outcome::kDone;  // OpenSSL reads what it has first
    if (!WaitFor(fd_, POLLIN, deadline)) return Outcome::kTimeout;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, std::min(room, sizeof buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing was read, but the connection stands: Run asks OpenSSL again, which wants input
      // again, and the wait is repeated under the same deadline.
      return Outcome::kDone;
    }
    // 0 is an orderly close by the server; the other values left here are errors such as a reset.
    if (n <= 0) return Outcome::kClosed;
    // Only the very first byte of the connection is kept. Without the cast a byte 0xFF could
    // become -1, the mark for "nothing received yet".
    if (seen_.first_byte < 0) seen_.first_byte = static_cast<unsigned char>(buf[0]);
    BIO_write(network_, buf, static_cast<int>(n));
    return Outcome::kDone;
  }

  int fd_;
  BIO* network_;
  Observed& seen_;
};

// A plain-text answer falls outside the range: the "H" of "HTTP" is 0x48. So does the initial -1
// of a server that sent nothing.
bool AnswersTls(const Observed& seen) {
  return seen.first_byte >= 0x14 && seen.first_byte <= 0x17;  // the TLS record types
}

// OpenSSL's error when it is an alert the server sent ("tlsv13 alert certificate required").
std::string ReceivedAlert(unsigned long error) {
  // OpenSSL reports a received alert as SSL_AD_REASON_OFFSET (1000) plus its number: alert 116
  // arrives as reason 1116. Smaller reasons are errors found on this side and give an empty text.
  const int reason = ERR_GET_REASON(error);
  if (error == 0 || reason < SSL_AD_REASON_OFFSET) return "";
  const char* text = ERR_reason_error_string(error);
  return text ? text : fmt::format("alert {}", reason - SSL_AD_REASON_OFFSET);
}

std::string ExpectedName(const Client& c) { return c.server_name.empty() ? c.host : c.server_name; }

// Names the certificate the check failed on, which can be one further up the chain than the
// server's own. It may also be null, and then "?" takes the place of its details.
std::string VerificationCause(const Client& c, const Names& n, const Observed& seen) {
  X509* cert = seen.failed.get();
  const std::string issuer = cert ? NameText(X509_get_issuer_name(cert)) : "?";
  switch (seen.verify_error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return fmt::format("TLS: the server's certificate has expired (not after {})",
                         cert ? TimeText(X509_get0_notAfter(cert)) : "?");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("TLS: the server's certificate is not valid yet (not before {})",
                         cert ? TimeText(X509_get0_notBefore(cert)) : "?");
    // These codes share one meaning for an operator: the chain does not lead to a trusted root.
    // The text then depends on which roots were in use.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      if (c.ca_file.empty()) {
        return fmt::format(
            "TLS: the server's certificate is not signed by a CA the system trusts (issuer {}; "
            "{} names other roots)",
            issuer, n.ca_file);
      }
      return fmt::format("TLS: the server's certificate is not signed by a CA of {} {} (issuer {})",
                         n.ca_file, c.ca_file, issuer);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("TLS: the server's certificate does not name {} (it names {})",
                         ExpectedName(c), cert ? AltNames(cert) : "?");
    default:
      return fmt::format("TLS: the server's certificate is refused: {}",
                         X509_verify_cert_error_string(seen.verify_error));
  }
}

// Why the server turned the client away once it had asked for a certificate.
std::string CertificateCause(const Client& c, const Names& n, const std::string& alert) {
  // With no certificate configured the alert adds nothing, so the missing setting is named
  // instead.
  if (c.cert_file.empty()) {
    return fmt::format("TLS: the server requires a client certificate ({} is not set)",
                       n.cert_file);
  }
  return fmt::format("TLS: the server refused the client certificate of {} {} ({})", n.cert_file,
                     c.cert_file, alert.empty() ? "connection closed" : alert);
}

// The steps are connecting, setting up OpenSSL, the handshake, and choosing a cause. A return
// before the handshake leaves `cause` empty: `reached` false means no connection, `reached` true
// means that the local setup failed.
Seen Run(const Client& c, const Names& n, std::chrono::milliseconds timeout, bool await_refusal) {
  Seen out;
  // Connecting and the handshake share this deadline: with a timeout of 5000ms, a connection that
  // took 3000ms leaves 2000ms for the handshake.
  const auto deadline = Clock::now() + timeout;
  Socket socket = Connect(c.host, c.port, deadline);
  if (socket.fd() < 0) return out;
  out.reached = true;
  // SSL_get_error looks at the thread's error queue, so an entry left by earlier work could turn a
  // plain "want read" into a failure.
  ERR_clear_error();

  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return out;
  const bool roots =
      c.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                        : SSL_CTX_load_verify_locations(ctx.get(), c.ca_file.c_str(), nullptr) == 1;
  // Without TLS in the client the roots do not matter: the handshake only finds out whether the
  // port answers in TLS.
  if (!roots && c.tls) return out;  // CheckFiles says why
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, OnVerify);
  SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassphrase);
  if (c.tls && !c.cert_file.empty()) {
    // An empty key_file means that the key sits in the certificate's file, the same rule as in
    // CheckFiles.
    const std::string& key = c.key_file.empty() ? c.cert_file : c.key_file;
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), c.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return out;  // CheckFiles says why
    }
  }
  SslPtr ssl(SSL_new(ctx.get()), SSL_free);
  BIO* inner = nullptr;
  BIO* network = nullptr;
  if (!ssl || BIO_new_bio_pair(&inner, 0, &network, 0) != 1) return out;
  // The two ends have different owners: the SSL takes `inner` through SSL_set_bio, and the network
  // end is freed here.
  BioPtr network_owner(network, BIO_free);
  SSL_set_bio(ssl.get(), inner, inner);
  Observed seen;
  // OnVerify finds `seen` through this pointer, so it must be set before the handshake starts.
  SSL_set_app_data(ssl.get(), &seen);
  SSL_set_cert_cb(ssl.get(), OnCertificateRequest, &seen);
  const std::string name = ExpectedName(c);
  // An address is compared with the certificate's IP entries and is not sent as a server name,
  // since SNI carries host names only. A host name is sent, so that the server can pick its
  // certificate, and also checked: without SSL_set1_host a valid chain issued for any other name
  // would pass.
  if (IsIpAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }
  SSL_set_connect_state(ssl.get());

  Wire wire(socket.fd(), network, seen);
  Outcome outcome = wire.Run(ssl.get(), /*read=*/false, deadline);
  ERR_clear_error();
  // The outcome is ignored for a client without TLS: even a failed handshake shows from its first
  // byte whether the port speaks TLS.
  if (!c.tls) {
    if (AnswersTls(seen)) {
      out.cause = fmt::format("TLS: the port speaks TLS, the client does not (set {})", n.tls);
    }
    return out;
  }
  if (outcome == Outcome::kDone) {
    // A server that asked for a certificate may refuse it only now.
    if (await_refusal && seen.asked_for_certificate) {
      // The wait never passes the overall deadline: with 200ms left it lasts 200ms, not 500.
      // Running out of time here is the good case, as the server has raised no objection.
      const auto until = std::min(deadline, Clock::now() + kRefusalWait);
      const Outcome after = wire.Run(ssl.get(), /*read=*/true, until);
      ERR_clear_error();
      const std::string alert = ReceivedAlert(seen.ssl_error);
      if (!alert.empty() || after == Outcome::kClosed) {
        out.cause = CertificateCause(c, n, alert);
        return out;
      }
    }
    // SSL_VERIFY_PEER lets a client handshake complete only if the chain and the name passed, so
    // kDone is enough to set this.
    out.verified = true;
    if (X509* cert = SSL_get0_peer_certificate(ssl.get())) out.certificate = CertificateText(cert);
    return out;
  }
  // The order goes from the most telling evidence to the least. A failed check comes first because
  // it also leaves an OpenSSL error, which would otherwise be reported in vaguer words. A server
  // that sends nothing ends in the next branch, so the timeout text further down needs at least
  // one TLS record.
  if (seen.verify_error != X509_V_OK) {
    out.cause = VerificationCause(c, n, seen);
  } else if (!AnswersTls(seen)) {
    out.cause =
        fmt::format("TLS: the port does not answer TLS: a port without TLS? ({} is set)", n.tls);
  } else if (const std::string alert = ReceivedAlert(seen.ssl_error); !alert.empty()) {
    out.cause = seen.asked_for_certificate
                    ? CertificateCause(c, n, alert)
                    : fmt::format("TLS: the server ended the handshake ({})", alert);
  } else if (outcome == Outcome::kClosed && seen.asked_for_certificate) {
    // Some servers just close the connection when the certificate is missing or unwanted; having
    // asked for one is then the only clue.
    out.cause = CertificateCause(c, n, "");
  } else if (outcome == Outcome::kTimeout) {
    out.cause = fmt::format("TLS: the handshake did not end within {}ms", timeout.count());
  } else if (seen.ssl_error != 0) {
    const char* reason = ERR_reason_error_string(seen.ssl_error);
    out.cause = fmt::format("TLS: the handshake failed ({})", reason ? reason : "unknown reason");
  } else {
    out.cause = "TLS: the server closed the connection during the handshake";
  }
  return out;
}

}  // namespace

bool IsIpAddress(const std::string& name) {
  // Sized for IPv6, the larger of the two forms; the bytes are discarded, only the success of
  // parsing counts.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

Status CheckFiles(const Client& c, const Names& n) {
  if (!c.key_file.empty() && c.cert_file.empty()) {
    return Errorf("{} is set without {}", n.key_file, n.cert_file);
  }
  if (!c.ca_file.empty()) {
    auto pem = ReadPem(n.ca_file, c.ca_file);
    if (!pem.ok()) return pem.error();
    if (!FirstCertificate(*pem)) {
      return Errorf("{} {}: holds no PEM certificate", n.ca_file, c.ca_file);
    }
  }
  if (c.cert_file.empty()) return Status::Ok();
  auto cert_pem = ReadPem(n.cert_file, c.cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  X509Ptr cert = FirstCertificate(*cert_pem);
  if (!cert) return Errorf("{} {}: holds no PEM certificate", n.cert_file, c.cert_file);

  const bool separate = !c.key_file.empty();
  const std::string& key_setting = separate ? n.key_file : n.cert_file;
  const std::string& key_path = separate ? c.key_file : c.cert_file;
  // When the key shares the certificate's file, the text already read is used again.
  Result<std::string> key_pem = separate ? ReadPem(n.key_file, c.key_file) : cert_pem;
  if (!key_pem.ok()) return key_pem.error();
  // Checked before parsing: with NoPassphrase an encrypted key simply fails to parse and would be
  // reported as no key at all.
  if (Encrypted(*key_pem)) {
    return Errorf(
        "{} {}: the private key is encrypted with a passphrase, which the service cannot "
        "give",
        key_setting, key_path);
  }
  BioPtr bio = MemoryBio(*key_pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr,
             EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return Errorf("{} {}: holds no PEM private key", key_setting, key_path);
  // Compares the public half of the key with the one in the certificate, which catches a pair
  // mixed up from two renewals.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Errorf("{} {}: the private key does not belong to the certificate of {} {}", key_setting,
                  key_path, n.cert_file, c.cert_file);
  }
  return Status::Ok();
}

Seen Handshake(const Client& client, const Names& names, std::chrono::milliseconds timeout) {
  return Run(client, names, timeout, /*await_refusal=*/true);
}

std::string RootsText(const Client& client, const Names& names) {
  if (client.ca_file.empty()) return "the system's roots";
  return fmt::format("{} {}", names.ca_file, client.ca_file);
}

std::string Describe(const Client& client, const Names& names, std::chrono::milliseconds timeout) {
  if (!client.tls) return "TLS off";
  // The client has just been let in: a refusal of its certificate is not waited for.
  const Seen seen = Run(client, names, timeout, /*await_refusal=*/false);
  if (seen.verified) {
    return fmt::format("TLS on, server certificate {} verified with {}", seen.certificate,
                       RootsText(client, names));
  }
  // Also the text for a server that was not reached; the cause is added only when Run found one.
  std::string text = fmt::format("TLS on, roots {}", RootsText(client, names));
  if (!seen.cause.empty()) text += "; " + seen.cause;
  return text;
}

}  // namespace platform::tlscheck
