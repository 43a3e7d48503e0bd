#pragma once
// The text of an access token as the token store holds it, for the client and token-store tests.

#include <cstdint>
#include <string>

#include "platform/api/token_store.h"

namespace velmora::testing {

inline std::string TokenJSON(const std::string& access, int64_t expires_at) {
  return platform::json::Dump(platform::api::AuthToken{"Bearer", expires_at, access}.ToJSON());
}

}  // namespace velmora::testing
