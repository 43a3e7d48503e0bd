#pragma once
// A transport that reads and never writes, for showing what a job would send without changing
// anything: GET requests go out through the transport it wraps, exactly as they are given; every
// other request, built whole by the client (headers complete, token included, body encoded), is
// not sent and is answered with status 200 and an empty body. Every request, sent or not, is
// shown to an observer as it would go on the wire.
//
// Two assumptions, both true of the platform and of the service's job today: a GET changes
// nothing on the platform, and no caller decides anything by a write's answer (the update's
// answer is only checked for its status). A caller that went on to read a write's answer would
// see the empty one here, and what it did next would no longer be what the service does; the
// service suite's comparison of explain with the service catches that for the example jobs.

#include <functional>
#include <memory>

#include "platform/http/transport.h"

namespace platform::api {

// One request: as it would go on the wire, whether it was sent, and the answer when it was (null
// when it was not sent).
using RequestSeen = std::function<void(const http::Request& request, bool sent,
                                       const Result<http::Response>* answer)>;

class ReadOnlyTransport final : public http::Transport {
 public:
  ReadOnlyTransport(std::shared_ptr<http::Transport> reads, RequestSeen seen);

  Result<http::Response> Send(const Context& ctx, const http::Request& request) override;

 private:
  const std::shared_ptr<http::Transport> reads_;
  const RequestSeen seen_;
};

}  // namespace platform::api
