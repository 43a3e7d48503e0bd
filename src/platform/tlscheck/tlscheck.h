#pragma once
// TLS towards a data service as our side of the connection sees it: whether the files a client is
// given can serve, and what one handshake with the server's port shows.
//
// The client libraries report a failed handshake in a few words that fit many causes alike (Paho:
// "TCP/TLS connect failure"; rabbitmq-c: "SSL peer cert verification failed"; the MongoDB driver:
// "Server closed connection" when a client certificate is missing), and none of them shows the
// certificate it verified. A handshake of our own, with the client's roots, name and certificate,
// tells an expired certificate from an unknown authority, a wrong name, a missing client
// certificate and a port without TLS. Written with OpenSSL directly: no library here exposes a
// handshake's verification result. Nothing is sent after the handshake.

#include <chrono>
#include <string>

#include "platform/base/error.h"

namespace platform::tlscheck {

// How an operator knows the settings of one service, as the texts quote them.
struct Names {
  std::string tls;          // what turns TLS on: "mqtt.tls: true", "tls=true"
  std::string ca_file;      // "mqtt.caFile", "tlsCAFile"
  std::string cert_file;    // "mqtt.certFile", "tlsCertificateKeyFile"
  std::string key_file;     // "mqtt.keyFile"; empty: the key is in the certificate's file
  std::string server_name;  // "mqtt.serverName"; empty: the service has no such setting
};

// How a client reaches its server.
struct Client {
  std::string host;
  int port = 0;
  bool tls = false;
  std::string ca_file;      // PEM roots to trust; empty: the system's
  std::string cert_file;    // the client's certificate (PEM); empty: none
  std::string key_file;     // its private key (PEM); empty: in cert_file
  std::string server_name;  // the name the server's certificate must carry; empty: host
};

// The largest certificate or key file read.
inline constexpr std::size_t kMaxPemBytes = 1 << 20;

// Whether the files of `client` can serve, before any connection: the CA file can be read and
// holds a certificate; the certificate file holds a certificate; its key (the key file, else the
// certificate file) is a private key that needs no passphrase (a library would ask for one on the
// terminal) and belongs to that certificate; a key file without a certificate file is refused.
// The error names the setting and the path, never a key's content:
//   "mqtt.caFile /etc/x.pem: open /etc/x.pem: No such file or directory"
//   "mqtt.keyFile /etc/k.pem: encrypted with a passphrase, which the service cannot give"
Status CheckFiles(const Client& client, const Names& names);

// What one handshake showed.
struct Seen {
  bool reached = false;   // a connection to the port was made
  bool verified = false;  // the handshake completed and the certificate passed every check
  // When verified: "CN=localhost (DNS:localhost, IP:127.0.0.1), issued by CN=velmora test CA,
  // valid until 2027-01-17 07:31:10 UTC".
  std::string certificate;
  // Why a client with these settings fails at TLS, "TLS: ..."; empty when nothing was found:
  //   "TLS: the server's certificate has expired (not after <time>)"
  //   "TLS: the server's certificate is not valid yet (not before <time>)"
  //   "TLS: the server's certificate is not signed by a CA of mqtt.caFile <path> (issuer <name>)"
  //   "TLS: the server's certificate is not signed by a CA the system trusts (issuer <name>;
  //    mqtt.caFile names other roots)"
  //   "TLS: the server's certificate does not name <name> (it names <names>)"
  //   "TLS: the server's certificate is refused: <OpenSSL's reason>"
  //   "TLS: the server requires a client certificate (mqtt.certFile is not set)"
  //   "TLS: the server refused the client certificate of mqtt.certFile <path> (<alert>)"
  //   "TLS: the server ended the handshake (<alert>)"
  //   "TLS: the port speaks TLS, the client does not (set mqtt.tls: true)"
  //   "TLS: the port does not answer TLS: a port without TLS? (mqtt.tls: true is set)"
  std::string cause;
};

// One handshake with host:port as `client` would make it, within `timeout`. For a client without
// TLS it tells whether the port speaks TLS. Safe to call from any thread.
Seen Handshake(const Client& client, const Names& names, std::chrono::milliseconds timeout);

// The roots `client` trusts, for a line: "mqtt.caFile /x/ca.pem" or "the system's roots".
std::string RootsText(const Client& client, const Names& names);

// What a line about the connection says: "TLS off", or "TLS on, <certificate> verified with
// <roots>" after a handshake that verified it, or "TLS on, roots <roots>" when none could be made.
std::string Describe(const Client& client, const Names& names, std::chrono::milliseconds timeout);

// Whether `name` is an IPv4 or IPv6 address rather than a host name.
bool IsIpAddress(const std::string& name);

}  // namespace platform::tlscheck
