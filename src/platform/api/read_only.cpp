#include "platform/api/read_only.h"

namespace platform::api {

ReadOnlyClient::ReadOnlyClient(std::shared_ptr<Client> inner, RequestSeen seen)
    : inner_(std::move(inner)), seen_(std::move(seen)) {}

const Config& ReadOnlyClient::config() const { return inner_->config(); }

Result<AuthToken> ReadOnlyClient::FindToken(const Context& ctx, const std::string& project) {
  return inner_->FindToken(ctx, project);
}

std::string ReadOnlyClient::ServiceHost(Service service) const {
  return inner_->ServiceHost(service);
}

const Headers& ReadOnlyClient::FixedHeaders() const { return inner_->FixedHeaders(); }

Result<Response> ReadOnlyClient::Transport(const Context& ctx, const Request& request) {
  if (request.method == Method::kGet) {
    Result<Response> answer = inner_->Transport(ctx, request);
    if (seen_) seen_(request, true, &answer);
    return answer;
  }
  if (seen_) seen_(request, false, nullptr);
  Response withheld;
  withheld.status = 200;
  return withheld;
}

}  // namespace platform::api
