#pragma once
// A stand-in for an OAuth 2.0 authorization server, for tests and local runs: it answers the
// client-credentials grant of one client (RFC 6749, 4.4) with access tokens of a chosen lifetime
// (token.h), refuses a wrong client or secret with 401, and records every token request.
//
//   POST /oauth/token   form: grant_type=client_credentials, client_id, client_secret, audience,
//                       scope  →  {"access_token", "token_type": "Bearer", "expires_in", "scope"}
//                       (without "expires_in" when told; the first N tokens padded when told)
//                       400 {"error": "unsupported_grant_type"} for another grant;
//                       401 {"error": "invalid_client", ...} for a wrong client id or secret
//   GET  /requests      →  every token request so far: [{"time", "grantType", "clientId",
//                          "audience", "scope", "secretMatches", "status"}] (never the secret)
//   DELETE /requests    →  forgets them

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "tools/http_serving.h"

namespace httplib {
class Server;
}

namespace devauth {

using platform::Status;
namespace json = platform::json;

class DevAuth {
 public:
  struct Options {
    std::string client_id;
    std::string client_secret;
    // Signs the tokens; the gateway stand-in checks them with the same key.
    std::string key;
    // How long a token is good for.
    std::chrono::milliseconds lifetime{std::chrono::hours(1)};
    // The lifetime the answer states ("expires_in", whole seconds at least 1); 0: the real one.
    // A longer one plays a token the gateway stops taking before the client expects.
    std::chrono::seconds stated_lifetime{0};
    // Leave "expires_in" out of the answer, as some servers do.
    bool omit_expires_in = false;
    // The first `oversized_tokens` tokens issued are padded to at least `oversized_bytes` (still
    // signed and valid): a token larger than a gateway takes as call metadata.
    int oversized_tokens = 0;
    std::size_t oversized_bytes = 0;
  };

  explicit DevAuth(Options options);
  ~DevAuth();
  DevAuth(const DevAuth&) = delete;
  DevAuth& operator=(const DevAuth&) = delete;

  // Listens on host:port (port 0 picks one) in a task of its own.
  Status Start(const std::string& host, int port);
  void Stop();
  int port() const { return port_; }
  // "http://host:port/oauth/token".
  std::string url() const;

  std::vector<json::Value> Requests() const;
  // Tokens issued so far.
  int issued() const { return issued_.load(); }

 private:
  const Options options_;
  std::unique_ptr<httplib::Server> server_;
  tools::HttpServing serving_;
  std::string host_;
  int port_ = 0;
  std::atomic<int> issued_{0};
  mutable std::mutex mu_;
  std::vector<json::Value> requests_;
};

}  // namespace devauth
