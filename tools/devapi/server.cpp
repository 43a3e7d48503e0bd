/*
 * Answers REST requests from MongoDB and lets a test steer and inspect those answers. HTTP
 * requests of the registered methods enter Handle, which sends "_devapi" paths to HandleControl
 * and puts the rest through the token check, a possible fault, Route and the delay, then records
 * them. Control calls change the faults, the delay and the request list that later requests use,
 * all shared between server threads under mu_. The in-flight counters are atomic, and updates to
 * one collection take turns on a lock of their own.
 */
#include "tools/devapi/server.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <ctime>

#include "platform/mongo/db.h"
#include "platform/query/option.h"

namespace devapi {
namespace {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
namespace mongo = platform::mongo;

// Splits before decoding, so an encoded slash stays within its segment: "/ext/ext/many/a%2Fb/"
// gives ext, ext, many and "a/b". A plus sign is kept as it is.
std::vector<std::string> SplitPath(const std::string& raw_path) {
  std::vector<std::string> segs;
  size_t start = 1;  // after the leading "/"
  while (start <= raw_path.size()) {
    size_t end = raw_path.find('/', start);
    if (end == std::string::npos) end = raw_path.size();
    segs.push_back(httplib::detail::decode_url(raw_path.substr(start, end - start), false));
    start = end + 1;
  }
  // A trailing slash produces one empty last segment, which is dropped so that both spellings
  // reach the same route. The path "/" ends up with no segments at all.
  if (!segs.empty() && segs.back().empty()) segs.pop_back();
  return segs;
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The remainder after whole seconds gives the three millisecond digits; the calendar fields come
  // from the same instant, in UTC.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count());
}

// Lets a record hold a JSON body as structure and other text as a string: "5" becomes the number
// 5, "not found" stays text, and an empty body becomes null.
json::Value JSONOrText(const std::string& body) {
  if (body.empty()) return nullptr;
  auto v = json::Decode(body);
  return v.ok() ? *v : json::Value(body);
}

// The filler of a made body: `body` repeated up to 64 KiB, "x" when empty.
std::shared_ptr<const std::string> Filler(const std::string& body) {
  // Whole copies are appended, so the size can pass 64 KiB: "abc" gives 65538 bytes. That keeps
  // the pattern unbroken when the filler is sent again from its start.
  const std::string unit = body.empty() ? "x" : body;
  auto filler = std::make_shared<std::string>();
  while (filler->size() < (64 << 10)) filler->append(unit);
  return filler;
}

// Sends the fault's made body: `body_bytes` bytes with their length announced, or chunks without
// end. Each piece is written as the connection takes it.
void SetMadeBody(const Fault& fault, httplib::Response& res) {
  // The body is produced after the handler has returned, so the providers below share ownership of
  // the filler instead of referring to a local.
  auto filler = Filler(fault.body);
  if (fault.endless) {
    // The sink is never told that the body is done, so chunks keep coming until a write fails, for
    // instance because the client closed the connection.
    res.set_chunked_content_provider("text/plain", [filler](size_t, httplib::DataSink& sink) {
      return sink.write(filler->data(), filler->size());
    });
    return;
  }
  res.set_content_provider(static_cast<size_t>(fault.body_bytes), "text/plain",
                           [filler](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Continues the pattern at the offset reached. For 100000 bytes of
                             // "x", the first piece is 65536 bytes and the second starts again at
                             // 0 with the remaining 34464.
                             size_t start = offset % filler->size();
                             size_t n = std::min(length, filler->size() - start);
                             return sink.write(filler->data() + start, n);
                           });
}

}  // namespace

Result<Fault> Fault::FromJSON(const json::Value& v) {
  Fault f;
  // Read into wide integers first, so the range check sees the number as sent: 4294967496 would
  // otherwise shrink to 200 in an int and pass.
  int64_t status = f.status, delay = 0;
  json::FieldReader r(v, "Fault");
  r.Int("count", f.count)
      .Int("status", status)
      .Text("body", f.body)
      .Int("delayMs", delay)
      .Text("path", f.path)
      .Text("method", f.method)
      .Int("bodyBytes", f.body_bytes)
      .Bool("endless", f.endless)
      .Bool("apply", f.apply);
  if (!r.status().ok()) return r.status().error();
  if (status < 100 || status > 599) return platform::Errorf("status {} is no HTTP status", status);
  // SetMadeBody casts this to an unsigned size, where a negative number would turn into an
  // enormous length.
  if (f.body_bytes < 0) return platform::Errorf("bodyBytes {} is negative", f.body_bytes);
  f.status = static_cast<int>(status);
  f.delay = std::chrono::milliseconds(delay);
  return f;
}

// Sets up state and routes but opens no port; that is left to Start. All five methods share one
// handler because routing is done on the decoded segments, not by httplib's patterns.
Server::Server(Options options) : options_(std::move(options)) {
  faults_.assign(options_.faults.begin(), options_.faults.end());
  delay_ = options_.delay;
  // Append mode keeps the lines of earlier runs. A failed open cannot be returned from a
  // constructor, so Start reports it.
  if (!options_.record_file.empty()) record_.open(options_.record_file, std::ios::app);
  int threads = options_.threads;
  // httplib takes ownership of the pool returned here. The thread count is captured by value.
  http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_.set_tcp_nodelay(true);
  http_.set_keep_alive_max_count(100000);
  // Request bodies above 64 MiB are refused by httplib before Handle sees them.
  http_.set_payload_max_length(64 << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  http_.Get(".*", handler);
  http_.Post(".*", handler);
  http_.Put(".*", handler);
  http_.Patch(".*", handler);
  http_.Delete(".*", handler);
}

// The request handler holds this, so serving must end before the members go. main calls Stop as
// well, so serving_.Stop has to accept a second call.
Server::~Server() { Stop(); }

Result<int> Server::Start() {
  if (!options_.record_file.empty() && !record_.is_open()) {
    return platform::Errorf("cannot open record file {}", options_.record_file);
  }
  platform::Result<int> bound = serving_.Start(http_, options_.host, options_.port);
  if (!bound.ok()) return bound.error();
  port_ = *bound;
  return port_;
}

void Server::Stop() { serving_.Stop(); }

// Returns a copy, so the caller can use the list without the lock while new requests are being
// added.
std::vector<json::Value> Server::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The number, the file line and the list entry are made under one lock, so all three agree on the
// order. That order is the one in which requests finish, not arrive, because Handle calls this
// after the delay.
void Server::Record(json::Value entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entry["seq"] = ++seq_;
  if (record_.is_open()) {
    record_ << json::Dump(entry) << '\n';
    // Flushed per entry so that a reader of the file can see the line while the server is still
    // running.
    record_.flush();
  }
  requests_.push_back(std::move(entry));
}

// The first fault in list order that fits is used up before a later one. With counts 2 and 1 and
// no restrictions, requests one and two get the first fault and request three the second.
bool Server::TakeFault(const std::string& method, const std::string& path, Fault& out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->count <= 0) continue;
    if (!it->method.empty() && it->method != method) continue;
    // An empty path text is found in any path, so such a fault is not limited by path.
    if (path.find(it->path) == std::string::npos) continue;
    out = *it;
    // Erasing invalidates the iterator; the copy was made before and the loop is left right after.
    if (--it->count == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void Server::Handle(const httplib::Request& req, httplib::Response& res) {
  // The raw target is kept undecoded for SplitPath. Without a "?" the find gives npos and the
  // whole target is taken.
  std::string raw_path = req.target.substr(0, req.target.find('?'));
  std::vector<std::string> segs = SplitPath(raw_path);
  // Control requests leave here, before counting, recording, faults and delay, so inspecting the
  // server does not alter what is being measured.
  if (!segs.empty() && segs[0] == "_devapi") {
    HandleControl(req, segs, res);
    return;
  }

  const int now = ++in_flight_;
  // Raises the peak without a lock. A failed exchange reloads most: with now 5 and most 3, another
  // thread storing 4 causes a retry, while one storing 7 ends the loop.
  for (int most = most_in_flight_;
       now > most && !most_in_flight_.compare_exchange_weak(most, now);) {
  }
  // The destructor lowers the counter however the handler is left. The delay below is included in
  // the time in flight; sending a made body is not.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{in_flight_};

  json::Value entry = {{"time", NowText()},
                       {"method", req.method},
                       {"target", req.target},
                       {"path", raw_path},
                       {"segments", segs}};
  json::Value query = json::Value::object();
  // A parameter given more than once keeps its last value in the record.
  for (const auto& [k, v] : req.params) query[k] = v;
  entry["query"] = query;
  json::Value headers = json::Value::object();
  for (const auto& [k, v] : req.headers) {
    // The token is checked here, never written down.
    if (strcasecmp(k.c_str(), "Authorization") == 0) continue;
    headers[k] = v;
  }
  entry["headers"] = headers;
  entry["body"] = JSONOrText(req.body);

  // Paths under "spm" do not depend on the project header: their token is looked up under
  // "baseToken" and their database is "spm".
  bool project_service = !segs.empty() && segs[0] == "spm";
  std::string project = req.get_header_value("x-request-project");
  entry["project"] = project;
  std::string auth = CheckToken(req, project_service ? "baseToken" : project);
  entry["auth"] = auth;

  std::chrono::milliseconds delay;
  {
    // The delay is copied out so that the sleep below does not hold the lock and stall other
    // requests.
    std::lock_guard<std::mutex> lock(mu_);
    delay = delay_;
  }
  Answer answer;
  Fault fault;
  // A fault is taken whatever the token check said, so a request with a refused token also uses
  // one up.
  const bool faulted = TakeFault(req.method, raw_path, fault);
  if (faulted) {
    delay += fault.delay;
    // With apply set, the request does its work and its real answer is dropped. This gives a write
    // that took effect although the client saw a failure. A refused token still prevents the work.
    if (fault.apply && (auth == "ok" || auth == "unchecked")) {
      Route(req, segs, project_service ? "spm" : project);
    }
    answer = Answer{fault.status, fault.body, "text/plain"};
    entry["fault"] = true;
  } else if (auth != "ok" && auth != "unchecked") {
    answer = Answer{401, "token " + auth, "text/plain"};
  } else {
    answer = Route(req, segs, project_service ? "spm" : project);
  }
  // The work is already done at this point, so a client that gives up during the delay may still
  // have changed the database.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  entry["status"] = answer.status;
  // Made bodies are recorded as a short description, since their content may be huge or without
  // end.
  const bool made = faulted && (fault.endless || fault.body_bytes > 0);
  if (made) {
    entry["answer"] = fault.endless ? json::Value("(endless body)")
                                    : json::Value(fmt::format("({} bytes)", fault.body_bytes));
  } else {
    entry["answer"] = JSONOrText(answer.body);
  }
  // Recorded before the answer goes out, so a client that has its answer can already find the
  // request in the list.
  Record(std::move(entry));
  res.status = answer.status;
  if (made) {
    SetMadeBody(fault, res);
  } else {
    res.set_content(answer.body, answer.content_type.c_str());
  }
}

bool Server::HandleControl(const httplib::Request& req, const std::vector<std::string>& segs,
                           httplib::Response& res) {
  auto reply = [&](int status, const json::Value& body) {
    res.status = status;
    res.set_content(json::Dump(body), "application/json");
    return true;
  };
  std::string what = segs.size() > 1 ? segs[1] : "";
  json::Value body;
  if (!req.body.empty()) {
    auto v = json::Decode(req.body);
    if (!v.ok()) return reply(400, {{"error", v.error().message()}});
    body = *v;
  }
  if (what == "faults" && req.method == "POST") {
    // A single fault may be sent without an array around it; it is treated as a list of one.
    json::Value list = body.is_array() ? body : json::Value::array({body});
    // The items are parsed before the first is queued, so one bad item rejects the whole call and
    // leaves the list as it was.
    std::vector<Fault> parsed;
    for (const auto& item : list) {
      auto f = Fault::FromJSON(item);
      if (!f.ok()) return reply(400, {{"error", f.error().message()}});
      parsed.push_back(*f);
    }
    std::lock_guard<std::mutex> lock(mu_);
    faults_.insert(faults_.end(), parsed.begin(), parsed.end());
    return reply(200, {{"faults", faults_.size()}});
  }
  if (what == "faults" && req.method == "DELETE") {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
    return reply(200, {{"faults", 0}});
  }
  if (what == "delay" && req.method == "POST") {
    int64_t ms = 0;
    json::FieldReader r(body, "delay");
    r.Int("ms", ms);
    if (!r.status().ok()) return reply(400, {{"error", r.status().message()}});
    std::lock_guard<std::mutex> lock(mu_);
    delay_ = std::chrono::milliseconds(ms);
    return reply(200, {{"ms", ms}});
  }
  if (what == "concurrency" && req.method == "GET") {
    return reply(200, {{"now", in_flight_.load()}, {"most", most_in_flight_.load()}});
  }
  if (what == "concurrency" && req.method == "DELETE") {
    // The peak restarts from the requests running now, not from 0, because those are still in
    // flight.
    most_in_flight_ = in_flight_.load();
    return reply(200, json::Value::object());
  }
  if (what == "requests" && req.method == "GET") {
    // Requests takes mu_ itself, so this branch must not hold it; the mutex is not recursive.
    return reply(200, json::Value(Requests()));
  }
  if (what == "requests" && req.method == "DELETE") {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the list is emptied. The sequence numbers go on, and lines already in the record file
    // stay.
    requests_.clear();
    return reply(200, json::Value::object());
  }
  return reply(404, {{"error", "no such control"}});
}

// "ok", "unchecked" (no Redis), or why the token is refused.
std::string Server::CheckToken(const httplib::Request& req, const std::string& field) {
  // Without Redis there is nothing to compare with, and Handle lets "unchecked" through just like
  // "ok".
  if (!options_.redis) return "unchecked";
  if (!req.has_header("Authorization")) return "missing";
  if (field.empty()) return "without project";
  auto stored = options_.redis->HGet(Context::Background(), "authToken", field);
  // Read anew for each request, so a token changed in Redis counts from the next request on. A
  // failed read is reported the same way as an absent field.
  if (!stored.ok()) return "unknown";
  auto doc = json::Decode(*stored);
  if (!doc.ok() || !doc->is_object()) return "unreadable";
  std::string type, access;
  int64_t expires = 0;
  json::FieldReader r(*doc, "AuthToken");
  r.Text("tokenType", type).Text("accessToken", access).Int("expiresAt", expires);
  if (!r.status().ok()) return "unreadable";
  // The header must equal the type, one space and the token exactly, as in "Bearer tok"; a
  // different letter case is refused.
  if (req.get_header_value("Authorization") != type + " " + access) return "invalid";
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Both are Unix seconds, and the token still holds during the second in which it expires.
  if (now > expires) return "expired";
  return "ok";
}

// Picks the operation by method, segment count and fixed segments, with the project as the
// database name. PATCH /ext/ext/many/orders updates the collection ext_orders. The specific forms
// are tested first because the two general GET forms ignore the first segment.
Server::Answer Server::Route(const httplib::Request& req, const std::vector<std::string>& segs,
                             const std::string& project) {
  const std::string& m = req.method;
  size_t n = segs.size();
  if (project.empty()) return {400, "x-request-project is missing", "text/plain"};
  if (n == 4 && m == "PATCH" && segs[0] == "ext" && segs[1] == "ext" && segs[2] == "many") {
    return UpdateMany(project, "ext_" + segs[3], req);
  }
  if (m == "GET" && n >= 3 && segs[0] == "ext" && segs[1] == "ext" && segs[2] != "many") {
    if (n == 3) return FindQuery(project, "ext_" + segs[2], req);
    if (n == 4) return FindById(project, "ext_" + segs[2], segs[3]);
  }
  if (m == "GET" && n == 4 && segs[0] == "core" && segs[1] == "node" && segs[2] == "_id") {
    return FindById(project, "node", segs[3]);
  }
  if (m == "GET" && n == 3) return FindById(project, segs[1], segs[2]);
  if (m == "GET" && n == 2) return FindQuery(project, segs[1], req);
  return {404, fmt::format("no route for {} {}", m, req.path), "text/plain"};
}

Server::Answer Server::FindById(const std::string& db, const std::string& coll,
                                const std::string& id) {
  if (!options_.mongo) return {404, "not found", "text/plain"};
  Result<json::Value> doc =
      mongo::FindByID(Context::Background(), mongo::Collection(options_.mongo, db, coll), id);
  // The missing record is tested before the general failure, so it gives 404 and other database
  // errors give 500.
  if (!doc.ok() && platform::IsNotFound(doc.error())) return {404, "not found", "text/plain"};
  if (!doc.ok()) return {500, doc.error().message(), "text/plain"};
  return {200, json::Dump(*doc)};
}

Server::Answer Server::FindQuery(const std::string& db, const std::string& coll,
                                 const httplib::Request& req) {
  // Without a database, a list request succeeds with no records, whereas FindById answers 404.
  if (!options_.mongo) return {200, "[]"};
  mongo::FindOptions opts;
  json::Value filter = json::Value::object();
  if (req.has_param("query")) {
    auto q = json::Decode(req.get_param_value("query"));
    if (!q.ok()) return {400, "query: " + q.error().message(), "text/plain"};
    // A null query is treated like an absent one: the filter stays empty and selects all records.
    if (!q->is_null()) {
      auto opt = platform::query::QueryOption::FromJSON(*q);
      if (!opt.ok()) return {400, "query: " + opt.error().message(), "text/plain"};
      filter = opt->Filter;
      if (!opt->Project.empty()) opts.projection = opt->Project;
      if (!opt->Sort.empty()) {
        opts.sort = json::Value::object();
        for (const auto& [k, v] : opt->Sort) opts.sort[k] = v;
      }
      // In MongoDB a limit of 0 means no limit, so leaving both out returns the full selection.
      opts.skip = opt->Skip.value_or(0);
      opts.limit = opt->Limit.value_or(0);
    }
  }
  auto docs = mongo::Collection(options_.mongo, db, coll).Find(Context::Background(), filter, opts);
  if (!docs.ok()) return {500, docs.error().message(), "text/plain"};
  json::Value list = json::Value::array();
  for (auto& d : *docs) list.push_back(std::move(mongo::ConvertKeyUnderlineID(d)));
  return {200, json::Dump(list)};
}

// Creates the collection's mutex on first use and returns it unlocked. The map holds pointers, so
// the reference stays valid when entries are added. locks_mu_ guards only the lookup and is
// released before the caller waits on the result.
std::mutex& Server::CollectionLock(const std::string& key) {
  std::lock_guard<std::mutex> lock(locks_mu_);
  auto& slot = collection_locks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Server::Answer Server::UpdateMany(const std::string& db, const std::string& coll,
                                  const httplib::Request& req) {
  json::Value filter = json::Value::object();
  if (req.has_param("query")) {
    auto q = json::Decode(req.get_param_value("query"));
    if (!q.ok()) return {400, "query: " + q.error().message(), "text/plain"};
    // A null selection means every record of the table.
    if (!q->is_null()) filter = *q;
  }
  if (!filter.is_object()) return {400, "query: not an object", "text/plain"};
  auto body = json::Decode(req.body);
  if (!body.ok()) return {400, "body: " + body.error().message(), "text/plain"};
  // An empty object has to be refused here, because with no operators in it the code below would
  // build an empty $set.
  if (!body->is_object() || body->empty()) {
    return {400, "body: not an object with changes", "text/plain"};
  }
  // Counts the keys starting with "$". For {"owner": .., "price": 3} it is 0 of 2 and the fields
  // are wrapped in $set; for {"$inc": {"count": 5}} it is 1 of 1 and the body is used unchanged; a
  // mixture is refused.
  size_t operators = 0;
  for (const auto& [k, v] : body->items()) operators += (!k.empty() && k[0] == '$') ? 1 : 0;
  json::Value update;
  if (operators == 0) {
    update = {{"$set", *body}};
  } else if (operators == body->size()) {
    update = *body;
  } else {
    return {400, "body: operators mixed with fields", "text/plain"};
  }
  // Placed after the checks, so a malformed write still gets its 400, and before the database
  // test, so this mode works without MongoDB.
  if (options_.no_store) return {200, R"({"matchedCount":0,"modifiedCount":0})"};
  if (!options_.mongo) return {500, "no database", "text/plain"};
  // Updates to the same collection run one at a time, others side by side. The line break keeps
  // the pairs "a", "bc" and "ab", "c" from sharing a key.
  std::lock_guard<std::mutex> serial(CollectionLock(db + "\n" + coll));
  auto r =
      mongo::Collection(options_.mongo, db, coll).UpdateMany(Context::Background(), filter, update);
  if (!r.ok()) return {500, r.error().message(), "text/plain"};
  return {200, json::Dump({{"matchedCount", r->matched}, {"modifiedCount", r->modified}})};
}

}  // namespace devapi
