#include "tools/devauth/server.h"

#include <httplib.h>

#include <algorithm>
#include <map>

#include "platform/api/url.h"
#include "tools/devauth/token.h"

namespace devauth {
namespace {

using platform::Errorf;

void Reply(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::Dump(body) + "\n", "application/json");
}

}  // namespace

DevAuth::DevAuth(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  server_->Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto form = platform::api::DecodeForm(req.body);
    const bool id_matches = form["client_id"] == options_.client_id;
    const bool secret_matches = form["client_secret"] == options_.client_secret;
    json::Value record{{"time", NowMs()},
                       {"grantType", form["grant_type"]},
                       {"clientId", form["client_id"]},
                       {"audience", form["audience"]},
                       {"scope", form["scope"]},
                       {"contentType", req.get_header_value("Content-Type")},
                       {"secretMatches", secret_matches}};
    if (form["grant_type"] != "client_credentials") {
      Reply(res, 400, {{"error", "unsupported_grant_type"}});
    } else if (!id_matches || !secret_matches) {
      Reply(res, 401,
            {{"error", "invalid_client"}, {"error_description", "Invalid client credentials"}});
    } else {
      Claims claims;
      claims.client_id = form["client_id"];
      claims.audience = form["audience"];
      claims.scope = form["scope"];
      claims.serial = ++issued_;
      claims.expires_ms = NowMs() + options_.lifetime.count();
      // Base64 makes four characters of every three bytes of the payload.
      if (claims.serial <= options_.oversized_tokens) {
        claims.padding.assign(options_.oversized_bytes * 3 / 4, 'p');
      }
      const auto stated =
          options_.stated_lifetime.count() > 0
              ? options_.stated_lifetime.count()
              : std::max<int64_t>(
                    1, std::chrono::duration_cast<std::chrono::seconds>(options_.lifetime).count());
      json::Value answer{{"access_token", Mint(options_.key, claims)},
                         {"token_type", "Bearer"},
                         {"expires_in", stated},
                         {"scope", claims.scope}};
      if (options_.omit_expires_in) answer.erase("expires_in");
      Reply(res, 200, answer);
    }
    record["status"] = res.status;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(record));
  });
  server_->Get("/requests", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, json::Value(Requests()));
  });
  server_->Delete("/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    requests_.clear();
    Reply(res, 200, json::Value::object());
  });
}

DevAuth::~DevAuth() { Stop(); }

Status DevAuth::Start(const std::string& host, int port) {
  host_ = host;
  Result<int> bound = serving_.Start(*server_, host, port);
  if (!bound.ok()) return bound.error();
  port_ = *bound;
  return Status::Ok();
}

void DevAuth::Stop() { serving_.Stop(); }

std::string DevAuth::url() const {
  return "http://" + host_ + ":" + std::to_string(port_) + "/oauth/token";
}

std::vector<json::Value> DevAuth::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace devauth
