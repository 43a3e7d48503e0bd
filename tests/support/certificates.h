#pragma once
// Certificates for TLS tests, made when the test runs with Debian's openssl command and never
// kept in the repository: a private certificate authority and a server certificate it signed.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testing {

struct Certificates {
  std::string ca;        // the private CA's certificate (PEM)
  std::string cert;      // the server's certificate, signed by the CA
  std::string key;       // the server's private key
  std::string other_ca;  // a CA that signed nothing here
};

// Makes the files in `dir` for a server known by `names` ("localhost", "IP:127.0.0.1": DNS names,
// and IP addresses with the prefix). The first DNS name is the certificate's common name. On
// failure `error` holds openssl's output.
inline bool MakeCertificates(const std::string& dir, const std::vector<std::string>& names,
                             Certificates& out, std::string& error) {
  std::string san, common;
  for (const auto& n : names) {
    const bool ip = n.rfind("IP:", 0) == 0;
    if (!ip && common.empty()) common = n;
    san += (san.empty() ? "" : ",") + (ip ? n : "DNS:" + n);
  }
  if (common.empty()) common = "velmora test server";
  std::ofstream(dir + "/server.ext") << "subjectAltName=" << san
                                     << "\nbasicConstraints=critical,CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string ca_ext =
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  const std::string log = dir + "/openssl.log";
  const std::string commands =
      "cd '" + dir + "' && " + "openssl req -x509 " + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=velmora test CA'" + ca_ext +
      " && openssl req -x509 " + ec +
      " -keyout other-ca.key -out other-ca.pem -days 2 -subj '/CN=velmora other CA'" + ca_ext +
      " && openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=" + common +
      "' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile server.ext";
  const int status = std::system(("(" + commands + ") >'" + log + "' 2>&1").c_str());
  if (status != 0) {
    std::ostringstream text;
    text << std::ifstream(log).rdbuf();
    error = "openssl failed: " + text.str();
    return false;
  }
  out.ca = dir + "/ca.pem";
  out.cert = dir + "/server.pem";
  out.key = dir + "/server.key";
  out.other_ca = dir + "/other-ca.pem";
  return true;
}

}  // namespace velmora::testing
