#pragma once
// devapi: a stand-in for the platform's REST services, for tests and local runs.
//
// It checks every request's token against the hash "authToken" in Redis (field: the request's
// "x-request-project", or "baseToken" for the project service), serves reads from MongoDB (the
// project's database, one collection per kind of record) and applies many-record updates of work
// tables to the collection "ext_<table>". Faults can be scheduled (status, body, delay) to test
// failure handling, and every request is recorded as one JSON line.
//
// Routes (segments are percent-decoded one by one, so an encoded "/" stays inside its segment):
//   GET    /core/node/_id/<id>                 node by id (collection "node")
//   GET    /<service>/<kind>/<id>              a record by id (collection <kind>)
//   GET    /<service>/<kind>?query=<QueryOption JSON>   records by filter, projection, sort, paging
//   GET    /ext/ext/<table>[?query=…] and /ext/ext/<table>/<id>   work-table records
//   PATCH  /ext/ext/many/<table>?query=<filter JSON>     update every matching record: a body of
//          fields is applied as {"$set": body}, a body of operators ({"$inc": {...}}) as it is
//   GET    /spm/project?query=…                projects (database "spm", collection "project")
// Control (no token, not recorded):
//   POST   /_devapi/faults  {"count":N,"status":S,"body":"…","delayMs":D,"path":"…","method":"…",
//                            "bodyBytes":B,"endless":E}
//          answers the next N matching requests with S and the body (after the delay); with
//          "bodyBytes" the body is B bytes (the given body repeated, "x" when empty) announced in
//          Content-Length, with "endless": true a chunked body that never ends. Both are made
//          while they are sent, so a body of any size costs the stand-in no memory;
//   DELETE /_devapi/faults; POST /_devapi/delay {"ms":D} delays every answer;
//   GET    /_devapi/requests (the recorded requests as a JSON array); DELETE /_devapi/requests;
//   GET    /_devapi/concurrency {"now":N,"most":M}: platform requests being answered now, and the
//          most at once since the start or the last DELETE /_devapi/concurrency.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/mongo/client.h"
#include "platform/redis/client.h"
#include "tools/http_serving.h"

namespace devapi {

namespace json = platform::json;

// A scheduled failure: the next `count` requests whose path contains `path` (and whose method is
// `method`, when set) are answered with `status` and `body` after `delay`. A hostile answer
// instead: `body_bytes` > 0 sends that many bytes (`body` repeated), `endless` a chunked body
// that goes on until the client hangs up.
struct Fault {
  int64_t count = 0;
  int status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string path;
  std::string method;
  int64_t body_bytes = 0;
  bool endless = false;
  // The request is carried out as usual (a write changes the records), and answered with the
  // fault's answer instead of its own: an answer that hides what was done.
  bool apply = false;

  static platform::Result<Fault> FromJSON(const json::Value& v);
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                                    // 0: any free port
  std::shared_ptr<platform::mongo::Client> mongo;  // required unless no_store and no reads
  std::shared_ptr<platform::redis::Client> redis;  // null: tokens are not checked
  std::string record_file;                         // empty: requests are kept in memory only
  bool no_store = false;                           // writes are answered without touching MongoDB
  std::vector<Fault> faults;
  std::chrono::milliseconds delay{0};
  int threads = 32;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();

  // Binds and serves on a thread of its own; returns the bound port.
  platform::Result<int> Start();
  void Stop();
  int port() const { return port_; }

  // The requests recorded so far (each as written to the record file).
  std::vector<json::Value> Requests() const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  bool HandleControl(const httplib::Request& req, const std::vector<std::string>& segs,
                     httplib::Response& res);
  std::string CheckToken(const httplib::Request& req, const std::string& field);
  Answer Route(const httplib::Request& req, const std::vector<std::string>& segs,
               const std::string& project);
  Answer FindById(const std::string& db, const std::string& coll, const std::string& id);
  Answer FindQuery(const std::string& db, const std::string& coll, const httplib::Request& req);
  Answer UpdateMany(const std::string& db, const std::string& coll, const httplib::Request& req);
  bool TakeFault(const std::string& method, const std::string& path, Fault& out);
  void Record(json::Value entry);

  Options options_;
  httplib::Server http_;
  tools::HttpServing serving_;
  int port_ = 0;

  // Many-updates of one collection run one at a time: the test database (FerretDB on SQLite)
  // reads and writes a document outside one transaction, so concurrent "$inc"s would be lost.
  std::mutex& CollectionLock(const std::string& key);
  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> collection_locks_;

  // Requests of the platform (not of the control paths) being answered right now, and the most
  // there were at once since the last reset (GET and DELETE /_devapi/concurrency).
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_in_flight_{0};

  mutable std::mutex mu_;  // guards faults_, delay_, requests_, record_, seq_
  std::deque<Fault> faults_;
  std::chrono::milliseconds delay_{0};
  std::vector<json::Value> requests_;
  std::ofstream record_;
  int64_t seq_ = 0;
};

}  // namespace devapi
