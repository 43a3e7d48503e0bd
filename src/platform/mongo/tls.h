#pragma once
// TLS of the MongoDB connection, which the connection string's own options set. The driver
// (libmongoc 1.23, OpenSSL) applies them so:
//   tls=true (or ssl=true)       TLS with every server of the string; any other tls option turns it
//                                on too, unless tls=false is written
//   tlsCAFile=<pem>              the roots the server's certificate must chain to, instead of the
//                                system's
//   tlsCertificateKeyFile=<pem>  the client's certificate and its private key, in one file
//   the server's certificate is checked against the roots and against the host of the string
//   (a DNS name or an IP address of its subject alternative names), and its revocation with OCSP
// What would let a connection through without those checks is refused at start-up
// (CheckTlsOptions); internal to the module, the public part is in client.h.

#include <mongoc/mongoc.h>

#include <string>

#include "platform/base/error.h"
#include "platform/tlscheck/tlscheck.h"

namespace platform::mongo {

// The options, as the connection string names them, as the TLS check quotes them.
tlscheck::Names TlsNames();

// Refused: tlsInsecure, tlsAllowInvalidCertificates, tlsAllowInvalidHostnames,
// tlsDisableCertificateRevocationCheck and tlsDisableOCSPEndpointCheck set to true (and their
// ssl... spellings), which skip checks of the server's certificate; tlsCertificateKeyFilePassword,
// a password in the address, which would be shown wherever the address is; tlsCAFile or
// tlsCertificateKeyFile with tls=false, which would leave the connection unencrypted; files that
// cannot serve (tlscheck::CheckFiles).
Status CheckTlsOptions(const mongoc_uri_t* uri);

// "mongodb://h1:p1,h2:p2", or "mongodb+srv://name": the servers of the string, without its
// credentials and options.
std::string HostsText(const mongoc_uri_t* uri);

// "; h:p: TLS: ..." for each of the first servers of the string where a handshake of our own
// finds a cause; empty when none does.
std::string TlsCauses(const mongoc_uri_t* uri);

}  // namespace platform::mongo
