/*
 * Finds the test servers through environment variables and prepares a project of its own on them
 * for a suite. OpenProject reads the addresses, names the project after the process and has
 * Platform open MongoDB, then Redis, and store the token and table definitions; a suite that needs
 * order records calls SeedRecords afterwards. The project name is the database name, the field in
 * the token hash and the prefix of the cache keys, which keeps runs apart and lets Drop remove
 * exactly what belongs to one run. The remaining functions build jobs and configuration for the
 * service and compare records before and after.
 */
#include "harness/fixture.h"

#include <unistd.h>

#include <ctime>

#include "platform/api/client.h"

namespace velmora::e2e {
namespace {

using platform::Context;
namespace mongo = platform::mongo;

// An unset variable and an empty one look the same to the callers, and both count as missing.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The clock time is plain text in the format, so strftime copies it unchanged. Order("o2", -1, 20)
// gives code "SO-o2", due yesterday at 09:30:00.
json::Value Order(const std::string& id, int due_day, int qty) {
  return {{"_id", id},  {"code", "SO-" + id}, {"status", "new"},
          {"qty", qty}, {"stock", 100},       {"due", LocalDay(due_day, "%Y-%m-%d 09:30:00")},
          {"note", ""}};
}

}  // namespace

// Stops at the first required variable that is missing and names it, so the fields after it are
// not filled in. An optional one that is absent leaves its field empty.
bool ReadServers(Servers& s, std::string& missing, const std::set<std::string>& optional) {
  const std::pair<const char*, std::string*> vars[] = {
      {"VELMORA_TEST_MONGO", &s.mongo},
      {"VELMORA_TEST_REDIS", &s.redis},
      {"VELMORA_TEST_REDIS_CLUSTER", &s.redis_cluster},
      {"VELMORA_TEST_MQTT", &s.mqtt},
      {"VELMORA_TEST_AMQP", &s.amqp},
  };
  for (const auto& [name, out] : vars) {
    *out = Env(name);
    if (out->empty() && !optional.count(name)) {
      missing = name;
      return false;
    }
  }
  // Logins are not required: an unset one stays empty and does not make the function fail.
  s.mqtt_user = Env("VELMORA_TEST_MQTT_USER");
  s.mqtt_password = Env("VELMORA_TEST_MQTT_PASSWORD");
  s.amqp_user = Env("VELMORA_TEST_AMQP_USER");
  s.amqp_password = Env("VELMORA_TEST_AMQP_PASSWORD");
  s.amqp_vhost = Env("VELMORA_TEST_AMQP_VHOST");
  return true;
}

// Here there are no optional ones; the first that is missing ends the search.
bool ReadTlsServers(TlsServers& s, std::string& missing) {
  const std::pair<const char*, std::string*> vars[] = {
      {"VELMORA_TEST_TLS_DIR", &s.dir},
      {"VELMORA_TEST_MONGO_TLS", &s.mongo},
      {"VELMORA_TEST_MONGO_TLS_CLIENT_PEM", &s.mongo_client_pem},
      {"VELMORA_TEST_MQTT_TLS", &s.mqtt},
      {"VELMORA_TEST_MQTT_TLS_CLIENT", &s.mqtt_client},
      {"VELMORA_TEST_RABBITMQ_TLS", &s.rabbitmq},
  };
  for (const auto& [name, out] : vars) {
    *out = Env(name);
    if (out->empty()) {
      missing = name;
      return false;
    }
  }
  return true;
}

// The address has to end in "/", since the query is appended directly. The paths go in unescaped,
// so they must not hold characters such as "&" that mean something in a query.
std::string MongoTlsAddr(const TlsServers& s) {
  return s.mongo + "?tls=true&tlsCAFile=" + s.dir +
         "/ca.pem&tlsCertificateKeyFile=" + s.mongo_client_pem;
}

// The two leading spaces place the keys inside the broker section, and the final newline is needed
// because RenderConfig writes the next section right after them.
std::string BrokerTlsLines(const TlsServers& s) {
  return "  tls: true\n  caFile: " + s.dir + "/ca.pem\n  certFile: " + s.dir +
         "/client.pem\n  keyFile: " + s.dir + "/client.key\n";
}

// Splits at the last colon, so a host that itself holds colons stays whole: "localhost:1883" gives
// {"localhost", 1883}. Text after it that is not a number makes std::stoi throw.
std::pair<std::string, int> SplitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  return {address.substr(0, colon), std::stoi(address.substr(colon + 1))};
}

std::string LocalDay(int days, const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The day may leave the month's range; mktime puts it right. On 1 May with days = -3 it becomes
  // -2, which is 28 April.
  tm.tm_mday += days;
  tm.tm_hour = 12;  // away from a daylight-saving change
  // Lets mktime work out whether daylight saving applies on the target day, which may differ from
  // today.
  tm.tm_isdst = -1;
  // Called for its effect on tm, which it normalizes; the returned time is not needed.
  std::mktime(&tm);
  // The formatted text has to fit in 64 bytes with its terminator, as strftime leaves the buffer
  // undefined otherwise.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::vector<json::Value> OrderRecords() {
  return {Order("o1", 0, 10), Order("o2", -1, 20), Order("o3", -3, 30), Order("o4", -5, 40),
          Order("o5", 1, 50)};
}

// Property names are the Chinese titles, and "key" is the field in the record. The seeded orders
// have no shipDate, stamp, owner or parts, so an update of those adds a field instead of replacing
// one. The custom layout is written in Go's reference-time form.
json::Value OrdersTable() {
  return json::Decode(R"({
    "_id": "t_orders", "name": "orders", "title": "订单",
    "schema": {"properties": {
      "编号": {"type": "string", "key": "code"},
      "状态": {"type": "string", "key": "status"},
      "数量": {"type": "number", "key": "qty", "dbType": "int"},
      "库存": {"type": "number", "key": "stock", "dbType": "int"},
      "到期": {"type": "string", "key": "due", "format": "datetime"},
      "发货日": {"type": "string", "key": "shipDate", "format": "date"},
      "戳记": {"type": "string", "key": "stamp", "format": "custom", "layout": "2006/01/02 15:04"},
      "负责人": {"type": "object", "key": "owner", "relateTo": "User"},
      "零件": {"type": "array", "key": "parts",
               "relate": {"id": "t_parts", "name": "parts",
                          "fields": [{"key": "code"}, {"key": "title"}]}},
      "备注": {"type": "string", "key": "note"}}}})")
      .value();
}

// Its id and name are the ones the "parts" field of the orders table relates to.
json::Value PartsTable() {
  return json::Decode(R"({
    "_id": "t_parts", "name": "parts", "title": "零件",
    "schema": {"properties": {
      "编号": {"type": "string", "key": "code"},
      "名称": {"type": "string", "key": "title"}}}})")
      .value();
}

// The settings are dumped to text because the "config" header is a string holding JSON. An empty
// project leaves "#project" out, which gives a job without a project.
json::Value Job(const json::Value& settings, json::Value variables, const std::string& project) {
  if (!project.empty()) variables["#project"] = project;
  return {{"bpmnProcessId", "e2e-flow"},
          {"elementId", "update_1"},
          {"retries", 3},
          {"customHeaders", {{"config", json::Dump(settings)}}},
          {"variables", variables}};
}

bool Platform::Open(const std::string& mongo_uri, const std::vector<std::string>& redis,
                    const std::string& redis_type) {
  platform::config::Redis r;
  r.Type = redis_type;
  r.Addrs = redis;
  return Open(mongo_uri, r);
}

bool Platform::Open(const std::string& mongo_uri, const platform::config::Redis& r) {
  platform::config::Mongo m;
  m.Addr = mongo_uri;
  auto mr = mongo::NewMongoDB(m);
  // Kept before the status is looked at, so that the destructor runs it even when opening failed;
  // the same goes for Redis below.
  mongo_cleanup_ = mr.cleanup;
  if (!mr.status.ok()) {
    ADD_FAILURE() << mr.status.message();
    return false;
  }
  mongo_ = mr.client;
  auto rr = platform::redis::NewRedisDB(r);
  redis_cleanup_ = rr.cleanup;
  if (!rr.status.ok()) {
    ADD_FAILURE() << rr.status.message();
    return false;
  }
  redis_ = rr.client;
  return true;
}

bool Platform::OpenSeeded(const Servers& servers, const std::string& project) {
  if (!Open(servers.mongo, {servers.redis}, "single")) return false;
  StoreToken(project);
  SeedTables(project);
  return true;
}

ServiceConfig MqttConfig(const Servers& servers, const std::string& gateway,
                         const std::string& api) {
  ServiceConfig c;
  c.gateway = gateway;
  c.api = api;
  c.mongo = servers.mongo;
  c.redis = {servers.redis};
  std::tie(c.mq_host, c.mq_port) = SplitAddress(servers.mqtt);
  c.mq_user = servers.mqtt_user;
  c.mq_password = servers.mqtt_password;
  return c;
}

Servers ProjectSuite::servers_;
std::string ProjectSuite::missing_, ProjectSuite::project_;
std::unique_ptr<Platform> ProjectSuite::platform_;

// missing_ tells the two failures apart: it names the variable when a server is missing and stays
// empty when the platform could not be opened. It is cleared first because the statics outlast a
// suite.
bool ProjectSuite::OpenProject(const std::string& prefix) {
  missing_.clear();
  if (!ReadServers(servers_, missing_)) return false;
  // The process id keeps test programs running at the same time on one server out of each other's
  // data: "bad" in process 4321 gives "bad4321".
  project_ = prefix + std::to_string(getpid());
  platform_ = std::make_unique<Platform>();
  return platform_->OpenSeeded(servers_, project_);
}

void ProjectSuite::CloseProject() {
  // platform_ is null when OpenProject stopped at a missing server. Dropping needs the clients, so
  // it comes before the reset.
  if (platform_) platform_->Drop(project_);
  platform_.reset();
}

// Released in the reverse order of opening; a cleanup that was never set is empty and skipped.
Platform::~Platform() {
  if (redis_cleanup_) redis_cleanup_();
  if (mongo_cleanup_) mongo_cleanup_();
}

// All projects share the hash "authToken" with one field each, so writing this field leaves other
// runs' tokens alone.
void Platform::StoreToken(const std::string& project) const {
  platform::api::AuthToken t{"Bearer", 4'000'000'000, "e2e-token-" + project};
  auto r = redis_->HSet(Context::Background(), "authToken", {{project, json::Dump(t.ToJSON())}});
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// Collections are dropped before they are filled: the ids are fixed, and a record left from before
// would clash on "_id". Definitions live in "table", the records of a table in "ext_" plus its
// name.
void Platform::SeedTables(const std::string& project) const {
  mongo::Collection tables(mongo_, project, "table");
  ASSERT_TRUE(tables.Drop(Context::Background()).ok());
  auto n = tables.InsertMany(Context::Background(), {OrdersTable(), PartsTable()});
  ASSERT_TRUE(n.ok()) << n.error().message();
  mongo::Collection parts(mongo_, project, "ext_parts");
  ASSERT_TRUE(parts.Drop(Context::Background()).ok());
  n = parts.InsertMany(Context::Background(),
                       {{{"_id", "p1"}, {"code", "P-1"}, {"title", "Bearing"}},
                        {{"_id", "p2"}, {"code", "P-2"}, {"title", "Gear"}}});
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The definitions are read through the cache: start every run from an empty one.
  (void)redis_->Del(Context::Background(), {project + "/table", project + "/table/lock"});
}

// Also puts the orders back to their first state, undoing whatever earlier jobs changed.
void Platform::SeedRecords(const std::string& project) const {
  mongo::Collection orders(mongo_, project, "ext_orders");
  ASSERT_TRUE(orders.Drop(Context::Background()).ok());
  auto n = orders.InsertMany(Context::Background(), OrderRecords());
  ASSERT_TRUE(n.ok()) << n.error().message();
}

// Keyed by id, so comparisons do not depend on the order in which the database returns the
// records. A failed query is reported and gives an empty map.
std::map<std::string, json::Value> Platform::Orders(const std::string& project) const {
  std::map<std::string, json::Value> out;
  auto docs = mongo::Collection(mongo_, project, "ext_orders").Find(Context::Background(), {});
  EXPECT_TRUE(docs.ok()) << docs.error().message();
  if (!docs.ok()) return out;
  for (auto& d : *docs) out[d["_id"].get<std::string>()] = d;
  return out;
}

// Removes the database, the token field and the cached definitions with their lock. The results
// are ignored, so a failed cleanup does not fail a test.
void Platform::Drop(const std::string& project) const {
  (void)mongo_->RunCommand(Context::Background(), project, {{"dropDatabase", 1}});
  (void)redis_->HDel(Context::Background(), "authToken", {project});
  (void)redis_->Del(Context::Background(), {project + "/table", project + "/table/lock"});
}

void ExpectChangedExactly(const std::map<std::string, json::Value>& before,
                          const std::map<std::string, json::Value>& after,
                          const std::set<std::string>& changed) {
  // Equal sizes, together with finding each earlier id again below, prove that no record was added
  // or removed.
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [id, doc] : before) {
    auto it = after.find(id);
    ASSERT_NE(it, after.end()) << id;
    if (changed.count(id)) {
      EXPECT_NE(json::Dump(doc), json::Dump(it->second)) << id << " was expected to change";
    } else {
      EXPECT_EQ(json::Dump(doc), json::Dump(it->second)) << id << " was expected to stay";
    }
  }
}

json::Value ResultVariable(const json::Value& outcome, const std::string& element) {
  // "variables" is JSON held as text, so it is decoded a second time; a record without it is
  // treated as holding an empty object.
  auto vars = json::Decode(outcome.value("variables", "{}"));
  if (!vars.ok() || !vars->is_object() || !vars->contains(element)) return nullptr;
  return (*vars)[element];
}

}  // namespace velmora::e2e
