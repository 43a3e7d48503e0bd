#pragma once
// A platform client that reads and never writes, for showing what a job would send without
// changing anything: GET requests go out through the client it wraps, exactly as that client
// sends them; every other request is built as it would be (headers complete, token included,
// body encoded) but not sent, and is answered with status 200 and an empty body. Every request,
// sent or not, is shown to an observer as it would go on the wire.
//
// Two assumptions, both true of the platform and of the service's job today: a GET changes
// nothing on the platform, and no caller decides anything by a write's answer (the update's
// answer is only checked for its status). A caller that went on to read a write's answer would
// see the empty one here, and what it did next would no longer be what the service does; the
// service suite's comparison of explain with the service catches that for the example jobs.

#include <functional>
#include <memory>

#include "platform/api/client.h"

namespace platform::api {

// One request: as it would go on the wire, whether it was sent, and the answer when it was (null
// when it was not sent).
using RequestSeen =
    std::function<void(const Request& request, bool sent, const Result<Response>* answer)>;

class ReadOnlyClient final : public Client {
 public:
  ReadOnlyClient(std::shared_ptr<Client> inner, RequestSeen seen);

  const Config& config() const override;
  Result<AuthToken> FindToken(const Context& ctx, const std::string& project) override;

 protected:
  std::string ServiceHost(Service service) const override;
  const Headers& FixedHeaders() const override;
  Result<Response> Transport(const Context& ctx, const Request& request) override;

 private:
  const std::shared_ptr<Client> inner_;
  const RequestSeen seen_;
};

}  // namespace platform::api
