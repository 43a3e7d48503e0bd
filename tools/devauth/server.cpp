#include "tools/devauth/server.h"

#include <httplib.h>

#include <algorithm>
#include <map>

#include "tools/devauth/token.h"

namespace devauth {
namespace {

using platform::Errorf;

void Reply(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::Dump(body) + "\n", "application/json");
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 &&
               Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The fields of a form-encoded body.
std::map<std::string, std::string> Form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    out[FormDecode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

DevAuth::DevAuth(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  server_->Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto form = Form(req.body);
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
      const auto stated =
          options_.stated_lifetime.count() > 0
              ? options_.stated_lifetime.count()
              : std::max<int64_t>(
                    1, std::chrono::duration_cast<std::chrono::seconds>(options_.lifetime).count());
      Reply(res, 200,
            {{"access_token", Mint(options_.key, claims)},
             {"token_type", "Bearer"},
             {"expires_in", stated},
             {"scope", claims.scope}});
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
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) return Errorf("cannot listen on {}", host);
  } else {
    if (!server_->bind_to_port(host, port)) return Errorf("cannot listen on {}:{}", host, port);
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the listening loop has begun would be missed (httplib stops a running loop
  // only), and the loop would never end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > until)
      return Errorf("cannot listen on {}:{}", host, port_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Status::Ok();
}

void DevAuth::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string DevAuth::url() const {
  return "http://" + host_ + ":" + std::to_string(port_) + "/oauth/token";
}

std::vector<json::Value> DevAuth::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace devauth
