#include "tools/devauth/token.h"

#include <absl/strings/escaping.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/json/json.h"

namespace devauth {
namespace {

namespace json = platform::json;
using platform::Errorf;

std::string Sign(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  return absl::WebSafeBase64Escape(std::string(reinterpret_cast<const char*>(mac), length));
}

const std::string kHeader = absl::WebSafeBase64Escape(R"({"alg":"HS256","typ":"JWT"})");

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Mint(const std::string& key, const Claims& c) {
  json::Value payload{{"sub", c.client_id}, {"aud", c.audience},          {"scope", c.scope},
                      {"jti", c.serial},    {"exp", c.expires_ms / 1000}, {"expMs", c.expires_ms}};
  if (!c.padding.empty()) payload["pad"] = c.padding;
  const std::string signed_part = kHeader + "." + absl::WebSafeBase64Escape(json::Dump(payload));
  return signed_part + "." + Sign(key, signed_part);
}

Result<Claims> Verify(const std::string& key, const std::string& token, int64_t now_ms) {
  const auto last = token.rfind('.');
  if (last == std::string::npos || token.find('.') == last)
    return platform::Error("malformed token");
  const std::string signed_part = token.substr(0, last);
  const std::string signature = token.substr(last + 1);
  const std::string expected = Sign(key, signed_part);
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return platform::Error("bad signature");
  }
  std::string payload;
  if (!absl::WebSafeBase64Unescape(signed_part.substr(signed_part.find('.') + 1), &payload)) {
    return platform::Error("malformed token");
  }
  auto v = json::Decode(payload);
  if (!v.ok() || !v->is_object()) return platform::Error("malformed token");
  Claims c;
  c.client_id = v->value("sub", "");
  c.audience = v->value("aud", "");
  c.scope = v->value("scope", "");
  c.serial = v->value("jti", int64_t{0});
  c.expires_ms = v->value("expMs", int64_t{0});
  if (c.expires_ms <= now_ms) return Errorf("expired {} ms ago", now_ms - c.expires_ms);
  return c;
}

}  // namespace devauth
