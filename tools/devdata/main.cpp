// devdata: the data side of the local stack (scripts/run).
//
//   devdata load --mongo URI --redis HOST:PORT --project P DIR
//       Replaces the project's data with DIR's: DIR/token.json (the access token, stored in the
//       Redis hash "authToken" with an expiry `validDays` from now), DIR/project.json (database
//       "spm", collection "project"), DIR/tables/*.json (collection "table"), DIR/records/C.json
//       (an array of records for collection C). Cached table definitions of the project are
//       dropped, so the service reads them again. A text "@day(N)" in a record, alone or followed
//       by a clock time, becomes the local date N days from today.
//   devdata show --mongo URI --project P --collection C --columns a,b,...
//       Prints the records of C as a table.
//   devdata outcome --records FILE --key K --element E [--timeout S] [--requests FILE --from N]
//       Waits for the gateway stand-in to record the completion or failure of job K and prints
//       it: the result variable E of a completion, the message of a failure. A completion without
//       a result (a job that only increments or decrements publishes none) is explained by the
//       record updates that the API stand-in logged in FILE from its line N on (the requests of
//       this job, when jobs are submitted one at a time).

#include <CLI/CLI.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "platform/mongo/client.h"
#include "platform/redis/redis.h"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace mongo = platform::mongo;
using platform::Context;

int Fail(const std::string& message) {
  std::cerr << "devdata: " << message << std::endl;
  return 1;
}

platform::Result<json::Value> ReadJSON(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Errorf("cannot read {}", path.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto v = json::Decode(text.str());
  if (!v.ok()) return platform::Errorf("{}: {}", path.string(), v.error().message());
  return *v;
}

std::string LocalDate(int days) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Replaces "@day(N)" at the start of every text in `v`.
void ResolveDays(json::Value& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) ResolveDays(e);
    return;
  }
  if (!v.is_string()) return;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.rfind("@day(", 0) != 0) return;
  auto close = s.find(')');
  if (close == std::string::npos) return;
  try {
    v = LocalDate(std::stoi(s.substr(5, close - 5))) + s.substr(close + 1);
  } catch (const std::exception&) {
  }
}

int Load(const std::string& mongo_uri, const std::string& redis_addr, const std::string& project,
         const fs::path& dir) {
  auto ctx = Context::Background();
  platform::config::Mongo mcfg;
  mcfg.Addr = mongo_uri;
  auto m = mongo::NewMongoDB(mcfg);
  platform::CleanupFunc mongo_cleanup = m.cleanup;
  if (!m.status.ok()) return Fail(m.status.message());
  platform::config::Redis rcfg;
  rcfg.Addrs = {redis_addr};
  auto r = platform::redis::NewRedisDB(rcfg);
  platform::CleanupFunc redis_cleanup = r.cleanup;
  auto done = [&](int code) {
    if (redis_cleanup) redis_cleanup();
    if (mongo_cleanup) mongo_cleanup();
    return code;
  };
  if (!r.status.ok()) return done(Fail(r.status.message()));

  auto token = ReadJSON(dir / "token.json");
  if (!token.ok()) return done(Fail(token.error().message()));
  int64_t days = token->value("validDays", int64_t{365});
  json::Value stored = {{"tokenType", token->value("tokenType", "Bearer")},
                        {"accessToken", token->value("accessToken", "")},
                        {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + days * 86400}};
  auto set = r.client->HSet(ctx, "authToken", {{project, json::Dump(stored)}});
  if (!set.ok()) return done(Fail(set.error().message()));
  auto del = r.client->Del(ctx, {project + "/table", project + "/table/lock"});
  if (!del.ok()) return done(Fail(del.error().message()));

  auto replace = [&](const std::string& db, const std::string& coll,
                     std::vector<json::Value> docs) -> platform::Status {
    mongo::Collection c(m.client, db, coll);
    if (auto s = c.Drop(ctx); !s.ok()) return s;
    if (docs.empty()) return platform::Status::Ok();
    auto n = c.InsertMany(ctx, docs);
    if (!n.ok()) return n.error();
    return platform::Status::Ok();
  };
  if (fs::exists(dir / "project.json")) {
    auto p = ReadJSON(dir / "project.json");
    if (!p.ok()) return done(Fail(p.error().message()));
    (*p)["_id"] = project;
    mongo::Collection c(m.client, "spm", "project");
    auto u = c.ReplaceOne(ctx, {{"_id", project}}, *p, true);
    if (!u.ok()) return done(Fail(u.error().message()));
  }
  std::vector<json::Value> tables;
  for (const auto& e : fs::directory_iterator(dir / "tables")) {
    if (e.path().extension() != ".json") continue;
    auto t = ReadJSON(e.path());
    if (!t.ok()) return done(Fail(t.error().message()));
    tables.push_back(*t);
  }
  if (auto s = replace(project, "table", tables); !s.ok()) return done(Fail(s.message()));
  std::cout << "devdata: " << tables.size() << " table definitions" << std::endl;
  for (const auto& e : fs::directory_iterator(dir / "records")) {
    if (e.path().extension() != ".json") continue;
    auto list = ReadJSON(e.path());
    if (!list.ok()) return done(Fail(list.error().message()));
    if (!list->is_array()) return done(Fail(e.path().string() + ": not an array"));
    ResolveDays(*list);
    std::string coll = e.path().stem().string();
    if (auto s = replace(project, coll, {list->begin(), list->end()}); !s.ok()) {
      return done(Fail(s.message()));
    }
    std::cout << "devdata: " << list->size() << " records in " << coll << std::endl;
  }
  return done(0);
}

// Columns on a terminal: East Asian wide characters take two.
size_t Width(const std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    w += len >= 3 ? 2 : 1;
    i += len;
  }
  return w;
}

// A cell: texts as they are, related records by their name or title, lists joined.
std::string Cell(const json::Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    for (const char* k : {"name", "title", "code"}) {
      if (v.contains(k) && v[k].is_string()) return v[k].get<std::string>();
    }
    return json::Dump(v);
  }
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v) out += (out.empty() ? "" : ",") + Cell(e);
    return out;
  }
  return json::Dump(v);
}

int Show(const std::string& mongo_uri, const std::string& project, const std::string& coll,
         const std::vector<std::string>& columns) {
  platform::config::Mongo mcfg;
  mcfg.Addr = mongo_uri;
  auto m = mongo::NewMongoDB(mcfg);
  platform::CleanupFunc cleanup = m.cleanup;
  if (!m.status.ok()) return Fail(m.status.message());
  mongo::FindOptions opts;
  opts.sort = {{"_id", 1}};
  auto docs = mongo::Collection(m.client, project, coll).Find(Context::Background(), {}, opts);
  if (!docs.ok()) {
    cleanup();
    return Fail(docs.error().message());
  }
  std::vector<std::string> head = {"id"};
  head.insert(head.end(), columns.begin(), columns.end());
  std::vector<std::vector<std::string>> rows = {head};
  for (const auto& d : *docs) {
    std::vector<std::string> row = {Cell(d.value("_id", json::Value()))};
    for (const auto& c : columns) row.push_back(Cell(d.contains(c) ? d[c] : json::Value()));
    rows.push_back(row);
  }
  std::vector<size_t> widths(head.size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line = "  ";
    for (size_t i = 0; i < rows[r].size(); ++i) {
      line += rows[r][i] + std::string(widths[i] - Width(rows[r][i]) + 2, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    std::cout << line << "\n";
    if (r == 0) {
      size_t total = 0;
      for (auto w : widths) total += w + 2;
      std::cout << "  " << std::string(total, '-') << "\n";
    }
  }
  cleanup();
  return 0;
}

// The record updates logged by the API stand-in in `requests` from line `from` on, as
// "<table> <document>" texts.
std::vector<std::string> UpdatesSince(const std::string& requests, int64_t from) {
  std::vector<std::string> out;
  std::ifstream in(requests);
  std::string line;
  for (int64_t n = 0; std::getline(in, line); ++n) {
    if (n < from) continue;
    auto r = json::Decode(line);
    if (!r.ok() || r->value("method", "") != "PATCH") continue;
    const std::string path = r->value("path", "");
    const std::string prefix = "/ext/ext/many/";
    if (path.rfind(prefix, 0) != 0) continue;
    int status = r->value("status", 0);
    std::string body = r->contains("body") ? json::Dump((*r)["body"]) : "";
    out.push_back(path.substr(prefix.size()) + " " + body +
                  (status / 100 == 2 ? "" : " (refused: " + std::to_string(status) + ")"));
  }
  return out;
}

std::string NoResult(const std::string& requests, int64_t from) {
  if (requests.empty()) return "(none)";
  std::vector<std::string> updates = UpdatesSince(requests, from);
  if (updates.empty()) return "(none: no record was updated)";
  std::string out = "(none: increments and decrements publish no result; sent";
  for (const auto& u : updates) out += " " + u;
  return out + ")";
}

int Outcome(const std::string& records, int64_t key, const std::string& element, int timeout,
            const std::string& requests, int64_t from) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  while (true) {
    std::ifstream in(records);
    std::string line;
    while (std::getline(in, line)) {
      auto r = json::Decode(line);
      if (!r.ok() || r->value("jobKey", int64_t{0}) != key) continue;
      std::string event = r->value("event", "");
      if (event == "complete") {
        auto vars = json::Decode(r->value("variables", "{}"));
        json::Value result =
            vars.ok() && vars->contains(element) ? (*vars)[element] : json::Value();
        bool none = result.is_null() || (result.is_object() && result.empty());
        std::cout << "completed  result " << element << " = "
                  << (none ? NoResult(requests, from) : json::Dump(result)) << std::endl;
        return 0;
      }
      if (event == "fail") {
        std::cout << "failed     " << r->value("errorMessage", "") << std::endl;
        return 0;
      }
    }
    if (std::chrono::steady_clock::now() >= until) {
      std::cout << "no outcome within " << timeout << " s" << std::endl;
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"demo data and job outcomes of the local stack"};
  app.require_subcommand(1);
  std::string mongo_uri, redis_addr, project, dir, coll, records, element;
  std::vector<std::string> columns;
  int64_t key = 0;
  int timeout = 60;

  auto* load = app.add_subcommand("load", "replace a project's demo data");
  load->add_option("--mongo", mongo_uri)->required();
  load->add_option("--redis", redis_addr)->required();
  load->add_option("--project", project)->required();
  load->add_option("dir", dir)->required();

  auto* show = app.add_subcommand("show", "print a collection's records as a table");
  show->add_option("--mongo", mongo_uri)->required();
  show->add_option("--project", project)->required();
  show->add_option("--collection", coll)->required();
  show->add_option("--columns", columns)->delimiter(',');

  auto* outcome = app.add_subcommand("outcome", "print a job's outcome");
  outcome->add_option("--records", records)->required();
  outcome->add_option("--key", key)->required();
  outcome->add_option("--element", element)->required();
  outcome->add_option("--timeout", timeout);
  std::string requests;
  int64_t from = 0;
  outcome->add_option("--requests", requests, "the API stand-in's request log");
  outcome->add_option("--from", from, "the first line of the request log made by this job");

  CLI11_PARSE(app, argc, argv);
  if (*load) return Load(mongo_uri, redis_addr, project, dir);
  if (*show) return Show(mongo_uri, project, coll, columns);
  return Outcome(records, key, element, timeout, requests, from);
}
