#pragma once
// The libcurl transport: every HTTP request of the process goes through one of these, and this
// file holds the process's one initialisation of libcurl.
//
// Safe for concurrent use. Each request takes an easy handle from the transport's pool and gives
// it back afterwards with its live connections, so the next request to the same server reuses
// them; a handle whose transfer failed is closed instead. Only http and https URLs are followed,
// the path is sent as it is given (no dot segments removed), no "Expect: 100-continue" round trip
// is made for larger bodies, and a cancelled context ends a transfer under way.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/http/transport.h"

namespace platform::http {

class CurlTransport final : public Transport {
 public:
  // Told of every request handed to libcurl (not of one refused before, for a URL longer than
  // can be sent) once it has ended: what Send gives for it and how long it took.
  using Observer = std::function<void(const Request& request, const Result<Response>& answer,
                                      std::chrono::duration<double> took)>;

  explicit CurlTransport(Observer observe = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> Send(const Context& ctx, const Request& request) override;

 private:
  class HandlePool;

  Result<Response> Perform(const Context& ctx, const Request& request);

  const std::unique_ptr<HandlePool> pool_;
  const Observer observe_;
};

}  // namespace platform::http
