/*
 * Splits requests on the method alone and calls the observer, if one is set, before returning; a
 * GET's answer reaches it as a pointer to a local, valid only during that call.
 */
#include "platform/api/read_only.h"

namespace platform::api {

ReadOnlyTransport::ReadOnlyTransport(std::shared_ptr<http::Transport> reads, RequestSeen seen)
    : reads_(std::move(reads)), seen_(std::move(seen)) {}

Result<http::Response> ReadOnlyTransport::Send(const Context& ctx, const http::Request& request) {
  if (request.method == http::Method::kGet) {
    Result<http::Response> answer = reads_->Send(ctx, request);
    if (seen_) seen_(request, true, &answer);
    return answer;
  }
  if (seen_) seen_(request, false, nullptr);
  http::Response withheld;
  withheld.status = 200;
  return withheld;
}

}  // namespace platform::api
