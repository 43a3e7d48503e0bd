/*
 * Reads the TLS settings out of a parsed connection string, refuses combinations that weaken the
 * connection, and puts its state into words. CheckTlsOptions looks only at options and files and
 * contacts no server. TlsCauses and DescribeTls go further: they turn a host of the string into a
 * tlscheck::Client and run a separate handshake with it, outside the driver's pool. The callers of
 * the functions taking a `uri` keep ownership of it; DescribeTls parses and releases its own.
 */
#include "platform/mongo/tls.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <vector>

#include "platform/mongo/client.h"

namespace platform::mongo {
namespace {

// What skips a check of the server's certificate, by the name the driver keeps each under (the
// ssl... spellings are kept under these names too) and as the string writes it.
struct Unchecked {
  const char* key;
  const char* name;
};
constexpr Unchecked kUnchecked[] = {
    {MONGOC_URI_TLSINSECURE, "tlsInsecure"},
    {MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, "tlsAllowInvalidCertificates"},
    {MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, "tlsAllowInvalidHostnames"},
    {MONGOC_URI_TLSDISABLECERTIFICATEREVOCATIONCHECK, "tlsDisableCertificateRevocationCheck"},
    {MONGOC_URI_TLSDISABLEOCSPENDPOINTCHECK, "tlsDisableOCSPEndpointCheck"},
};

// The servers whose handshakes are looked at when a connection fails, and how long each may take.
constexpr int kCauseHosts = 3;
constexpr std::chrono::milliseconds kCauseTimeout{3000};

// An absent option gives an empty string, which CheckTlsOptions takes as not set. The text is
// copied because the driver's pointer belongs to `uri`.
std::string Option(const mongoc_uri_t* uri, const char* key) {
  const char* value = mongoc_uri_get_option_as_utf8(uri, key, nullptr);
  return value ? value : "";
}

tlscheck::Client ClientFor(const mongoc_uri_t* uri, const mongoc_host_list_t& host) {
  tlscheck::Client c;
  c.host = host.host;
  c.port = host.port;
  c.tls = mongoc_uri_get_tls(uri);
  c.ca_file = Option(uri, MONGOC_URI_TLSCAFILE);
  c.cert_file = Option(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE);
  return c;
}

}  // namespace

tlscheck::Names TlsNames() { return {"tls=true", "tlsCAFile", "tlsCertificateKeyFile", "", ""}; }

Status CheckTlsOptions(const mongoc_uri_t* uri) {
  for (const Unchecked& u : kUnchecked) {
    // The fallback of false lets an option pass when it is absent or written as false. The first
    // one in table order that is true ends the check and is named.
    if (mongoc_uri_get_option_as_bool(uri, u.key, false)) {
      return Errorf(
          "mongo.addr: {}=true would let a connection through without checking the server's "
          "certificate, which the service does not do: remove it",
          u.name);
    }
  }
  if (mongoc_uri_has_option(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD)) {
    return Error(
        "mongo.addr: tlsCertificateKeyFilePassword is not taken: a password in the address would "
        "be shown wherever the address is; give tlsCertificateKeyFile a key without a passphrase, "
        "readable by the service only");
  }
  const std::string ca = Option(uri, MONGOC_URI_TLSCAFILE);
  const std::string cert = Option(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE);
  if (!mongoc_uri_get_tls(uri)) {
    if (ca.empty() && cert.empty()) return Status::Ok();
    // Reached with TLS off and at least one file given; when both are set, the message names only
    // tlsCAFile.
    return Errorf("mongo.addr: {} is set but tls=false: the connection would not be encrypted",
                  ca.empty() ? "tlsCertificateKeyFile" : "tlsCAFile");
  }
  tlscheck::Client files;
  files.tls = true;
  files.ca_file = ca;
  files.cert_file = cert;
  return tlscheck::CheckFiles(files, TlsNames());
}

std::string HostsText(const mongoc_uri_t* uri) {
  std::vector<std::string> hosts;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h != nullptr; h = h->next) {
    hosts.emplace_back(h->host_and_port);
  }
  // A mongodb+srv string has no host list until it is resolved, so an empty list selects the srv
  // form.
  if (hosts.empty()) {
    const char* srv = mongoc_uri_get_srv_hostname(uri);
    return fmt::format("mongodb+srv://{}", srv ? srv : "");
  }
  return fmt::format("mongodb://{}", fmt::join(hosts, ","));
}

std::string TlsCauses(const mongoc_uri_t* uri) {
  std::string out;
  int looked = 0;
  // Hosts are tried one after another, so the time limits add up: three hosts at 3000 ms each come
  // to 9 seconds. Hosts after the third are not looked at.
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h && looked < kCauseHosts;
       h = h->next, ++looked) {
    const tlscheck::Seen seen = tlscheck::Handshake(ClientFor(uri, *h), TlsNames(), kCauseTimeout);
    if (!seen.cause.empty()) out += fmt::format("; {}: {}", h->host_and_port, seen.cause);
  }
  return out;
}

std::string DescribeTls(const std::string& addr, std::chrono::milliseconds timeout) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(addr.c_str(), &error);
  if (uri == nullptr) return "TLS unknown (the connection string does not parse)";
  std::string out;
  const mongoc_host_list_t* first = mongoc_uri_get_hosts(uri);
  if (!mongoc_uri_get_tls(uri)) {
    out = "TLS off";
  } else if (first == nullptr) {  // mongodb+srv: the servers are known once resolved
    tlscheck::Client roots;
    roots.tls = true;
    roots.ca_file = Option(uri, MONGOC_URI_TLSCAFILE);
    out = "TLS on, roots " + tlscheck::RootsText(roots, TlsNames());
  } else {
    out = tlscheck::Describe(ClientFor(uri, *first), TlsNames(), timeout);
  }
  // `first` points into `uri`, so the release has to wait until the handshake is over. Each branch
  // after a successful parse sets `out` and falls through to here; an early return would leak the
  // uri.
  mongoc_uri_destroy(uri);
  return out;
}

}  // namespace platform::mongo
