#pragma once
// Why a connection to the gateway failed at TLS, in a short text an operator can act on.
//
// gRPC reports an expired certificate and one from an unknown authority alike ("Ssl handshake
// failed: ... certificate verify failed", its own log line says no more), and a plaintext
// connection to a TLS port as "Socket closed". A handshake of our own, with the client's roots and
// name, reads OpenSSL's verification result and tells them apart. Written with OpenSSL directly:
// no library here exposes a handshake's verification result.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

namespace platform::flow {

// What the workflow client connects with.
struct TlsSettings {
  std::string address;  // "host:port" (a gRPC target such as "dns:///host:port" too)
  bool plaintext = false;
  std::string roots;  // PEM root certificates; empty: the system's default paths
  std::string name;   // the name the certificate must carry
};

// Whether a failed call may have failed at TLS: UNAVAILABLE or UNKNOWN speaking of a handshake, a
// certificate, a peer name, or a connection closed or reset as soon as it was made.
bool MayBeTlsFailure(const grpc::Status& status);

// The cause found by one handshake with the gateway within `timeout`, each beginning "TLS: " and
// naming the setting to look at (<roots>: ZEEBE_CA_CERTIFICATE_PATH (zeebe.caCertificatePath),
// <name>: ZEEBE_OVERRIDE_AUTHORITY (zeebe.overrideAuthority), <plaintext>:
// ZEEBE_INSECURE_CONNECTION (zeebe.usePlaintextConnection)):
//   "the gateway's certificate has expired (not after <date>)"
//   "the gateway's certificate is not valid yet (not before <date>)"
//   "the gateway's certificate is not signed by a trusted CA (unknown authority, issuer <name>;
//    <roots> names the roots)"
//   "the gateway's certificate does not name <name> (wrong name; <name> names another)"
//   "the gateway's certificate is refused: <OpenSSL's reason>"
//   "the gateway's port speaks TLS, the client plaintext (<plaintext> is true)"
//   "the gateway's port speaks plaintext, not TLS (set <plaintext> to true)"
// Empty when the handshake finds nothing wrong, or the gateway cannot be reached at all.
std::string TlsCause(const TlsSettings& settings, std::chrono::milliseconds timeout);

}  // namespace platform::flow
