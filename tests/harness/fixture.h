#pragma once
// Test data and the shared pieces of the end-to-end scenarios: the servers from the environment,
// a work table "orders" with a related table "parts" in one project's database, the project's
// access token, jobs in the gateway stand-in's format, and reading the records back.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "harness/harness.h"
#include "platform/mongo/client.h"
#include "platform/redis/redis.h"
#include "support/service_env.h"

namespace velmora::e2e {

struct Servers {
  std::string mongo, redis, redis_cluster, mqtt, mqtt_user, mqtt_password;
  std::string amqp, amqp_user, amqp_password, amqp_vhost;
};

// Reads the servers' addresses; false when one is missing (the caller fails or skips).
// `optional`: variables that may be absent (their servers are then not used).
bool ReadServers(Servers& s, std::string& missing, const std::set<std::string>& optional = {});

// host and port of "host:port".
std::pair<std::string, int> SplitAddress(const std::string& address);

// The TLS listeners of the servers and the certificates they were made with (scripts/services.sh).
struct TlsServers {
  std::string dir;               // the certificates: ca.pem, client.pem, client.key, ...
  std::string mongo;             // mongodb://host:port/ of FerretDB's TLS listener
  std::string mongo_client_pem;  // the client's certificate and key in one file
  std::string mqtt;              // host:port of Mosquitto's TLS listener
  std::string mqtt_client;       // host:port of the one that requires a client certificate
  std::string rabbitmq;          // host:port of RabbitMQ's TLS listener (client certificate too)
};
// False, with the missing variable in `missing`, when one is not set.
bool ReadTlsServers(TlsServers& s, std::string& missing);
// The TLS connection string of FerretDB's TLS listener: the test CA and the client certificate.
std::string MongoTlsAddr(const TlsServers& s);
// Lines of a broker section (ServiceConfig::mq_extra) for TLS with the test CA and the client
// certificate.
std::string BrokerTlsLines(const TlsServers& s);

// Local date and time `days` days from now, at the given clock time ("%Y-%m-%d 09:30:00").
std::string LocalDay(int days, const char* format);

// The records of the "orders" table: o1 due today, o2 yesterday, o3 three days ago, o4 five days
// ago, o5 tomorrow (all at 09:30).
std::vector<json::Value> OrderRecords();
json::Value OrdersTable();
json::Value PartsTable();

// The service's configuration for the servers of the environment: MQTT mode on the single Redis
// server, logging to standard error.
ServiceConfig MqttConfig(const Servers& servers, const std::string& gateway,
                         const std::string& api);

// The settings of a job as stored in a node: an object turned into the "config" header.
json::Value Job(const json::Value& settings, json::Value variables, const std::string& project);

// Clients of the real servers for seeding and checking.
class Platform {
 public:
  bool Open(const std::string& mongo, const std::vector<std::string>& redis,
            const std::string& redis_type);
  // The same with a whole Redis section (TLS, a user).
  bool Open(const std::string& mongo, const platform::config::Redis& redis);
  ~Platform();
  // Open on the single Redis server of `servers`, then the project's token and table definitions.
  bool OpenSeeded(const Servers& servers, const std::string& project);

  void StoreToken(const std::string& project) const;
  void SeedTables(const std::string& project) const;
  void SeedRecords(const std::string& project) const;
  // id → record of "ext_orders".
  std::map<std::string, json::Value> Orders(const std::string& project) const;
  void Drop(const std::string& project) const;

  platform::redis::Client& redis() const { return *redis_; }

 private:
  std::shared_ptr<platform::mongo::Client> mongo_;
  std::shared_ptr<platform::redis::Client> redis_;
  platform::CleanupFunc mongo_cleanup_, redis_cleanup_;
};

// A suite on the servers of the environment with a project of its own, opened in
// SetUpTestSuite and dropped in TearDownTestSuite.
class ProjectSuite : public ::testing::Test {
 protected:
  // Reads the servers and seeds the project "<prefix><pid>" (token and table definitions);
  // false when a server is missing (named by missing_) or the platform could not be opened.
  static bool OpenProject(const std::string& prefix);
  static void CloseProject();

  static Servers servers_;
  static std::string missing_, project_;
  static std::unique_ptr<Platform> platform_;
};

// In SetUp: fails the case (skips it without VELMORA_REQUIRE_SERVICES=1) when a server was
// missing at OpenProject.
#define VELMORA_REQUIRE_PROJECT_SERVERS()                         \
  do {                                                            \
    if (!missing_.empty()) {                                      \
      std::string velmora_unused_;                                \
      VELMORA_REQUIRE_SERVICE(missing_.c_str(), velmora_unused_); \
    }                                                             \
  } while (0)

// Fails the test unless exactly the records in `changed` differ between `before` and `after`.
void ExpectChangedExactly(const std::map<std::string, json::Value>& before,
                          const std::map<std::string, json::Value>& after,
                          const std::set<std::string>& changed);

// The result variable of a completion record (null when the completion has none).
json::Value ResultVariable(const json::Value& outcome, const std::string& element = "update_1");

}  // namespace velmora::e2e
