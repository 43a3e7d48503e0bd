/*
 * Exposes a DevGateway over plain HTTP and holds the client call that feeds one. Each route turns
 * its request into calls on the gateway and the result into JSON; the jobs and faults themselves
 * live in the gateway, which has to outlive the server. SubmitJobs is the other end of POST /jobs
 * and reads back the keys that route answers with.
 */
#include "tools/devgateway/control.h"

#include <httplib.h>

#include <charconv>

namespace devgateway {

using platform::Errorf;

namespace {

void Reply(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::Dump(body) + "\n", "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& message) {
  Reply(res, status, json::Value{{"error", message}});
}

}  // namespace

// The routes capture `this`, so they are valid only as long as this object stays where it is. They
// are registered here, before Start can let a request in.
ControlServer::ControlServer(DevGateway& gateway)
    : gateway_(gateway), server_(std::make_unique<httplib::Server>()) {
  server_->Post("/jobs", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::Decode(req.body);
    if (!body.ok()) return Fail(res, 400, body.error().message());
    // The whole body is parsed before any job is added, so one bad job in an array leaves the
    // gateway unchanged.
    auto jobs = ParseJobs(*body);
    if (!jobs.ok()) return Fail(res, 400, jobs.error().message());
    Reply(res, 200, json::Value{{"keys", gateway_.AddJobs(std::move(*jobs))}});
  });
  server_->Get("/jobs", [this](const httplib::Request&, httplib::Response& res) {
    json::Value out = json::Value::array();
    for (const auto& job : gateway_.Jobs()) out.push_back(job.ToJSON());
    Reply(res, 200, out);
  });
  server_->Get("/records", [this](const httplib::Request&, httplib::Response& res) {
    json::Value out = json::Value::array();
    for (auto& r : gateway_.Records()) out.push_back(std::move(r));
    Reply(res, 200, out);
  });
  server_->Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::Decode(req.body);
    if (!body.ok()) return Fail(res, 400, body.error().message());
    std::string method, code = "UNAVAILABLE";
    int64_t unavailable = 0, delay = 0, lose_answers = 0, late_answers = 0;
    json::FieldReader r(*body, "fault");
    r.Text("method", method)
        .Int("unavailable", unavailable)
        .Int("delayMs", delay)
        .Text("code", code)
        .Int("loseAnswers", lose_answers)
        .Int("lateAnswers", late_answers);
    if (!r.status().ok()) return Fail(res, 400, r.status().message());
    if (method.empty()) return Fail(res, 400, "method is required");
    std::optional<grpc::StatusCode> refusal = CodeByName(code);
    if (!refusal) return Fail(res, 400, "unknown code " + code);
    // Replaces what was left of an earlier fault for the method. The name has to equal the one a
    // handler passes to TakeFault, such as "CompleteJob".
    gateway_.SetFault(
        method, Fault{static_cast<int>(unavailable), std::chrono::milliseconds(delay), *refusal,
                      static_cast<int>(lose_answers), static_cast<int>(late_answers)});
    Reply(res, 200, json::Value::object());
  });
  server_->Get("/tokens", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, gateway_.TokenCalls());
  });
  server_->Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, json::Value{{"gateway", gateway_.address()}});
  });
}

// Serving has to end before the members go, because running handlers use server_ and gateway_.
ControlServer::~ControlServer() { Stop(); }

// port_ changes only on success; with port 0 it then holds the port that was bound.
Status ControlServer::Start(const std::string& host, int port) {
  Result<int> bound = serving_.Start(*server_, host, port);
  if (!bound.ok()) return bound.error();
  port_ = *bound;
  return Status::Ok();
}

void ControlServer::Stop() { serving_.Stop(); }

Result<std::vector<int64_t>> SubmitJobs(const std::string& control, const json::Value& jobs) {
  auto colon = control.rfind(':');
  int port = 0;
  // "localhost:8081" splits at the last colon into "localhost" and 8081. "localhost:" fails too,
  // since from_chars finds no digits.
  if (colon == std::string::npos ||
      std::from_chars(control.data() + colon + 1, control.data() + control.size(), port).ec !=
          std::errc()) {
    return Errorf("control address {} lacks a port", control);
  }
  httplib::Client client(control.substr(0, colon), port);
  auto body = json::Encode(jobs);
  if (!body.ok()) return body.error();
  auto res = client.Post("/jobs", *body, "application/json");
  // No result means that no HTTP answer came at all; an answer with an error status is told apart
  // below.
  if (!res) return Errorf("POST /jobs to {}: {}", control, httplib::to_string(res.error()));
  if (res->status != 200) return Errorf("POST /jobs: status {}: {}", res->status, res->body);
  auto answer = json::Decode(res->body);
  if (!answer.ok()) return answer.error();
  std::vector<int64_t> keys;
  for (const auto& k : answer->value("keys", json::Value::array()))
    keys.push_back(k.get<int64_t>());
  return keys;
}

}  // namespace devgateway
