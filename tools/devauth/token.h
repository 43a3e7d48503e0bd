#pragma once
// The access tokens of the stand-ins: JSON Web Tokens signed with HMAC-SHA256 under a key that the
// token server stand-in (devauth) and the gateway stand-in (devgateway) are both given, so that
// the gateway checks a token without asking the token server, as a real gateway checks a
// signature.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace devauth {

using platform::Result;

// What a token says about itself.
struct Claims {
  std::string client_id;
  std::string audience;
  std::string scope;
  int64_t serial = 0;      // the token server's count of tokens issued
  int64_t expires_ms = 0;  // milliseconds since the epoch
  std::string padding;     // carried as "pad", only to make a token larger
};

// A signed token carrying `claims`.
std::string Mint(const std::string& key, const Claims& claims);

// The claims of a token signed with `key` that has not expired at `now_ms`. Errors: "malformed
// token", "bad signature", "expired <n> ms ago".
Result<Claims> Verify(const std::string& key, const std::string& token, int64_t now_ms);

// Milliseconds since the epoch.
int64_t NowMs();

}  // namespace devauth
