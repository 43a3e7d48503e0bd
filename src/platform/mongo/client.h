#pragma once
// MongoDB access on the C driver: one thread-safe client (a pool of connections) shared by every
// caller, and collection handles made per call. Documents travel as json::Value:
//   reading  object id → 24-digit lower-case hex text, date → RFC 3339 text in local time
//            ("2024-05-01T10:20:30.5+08:00"), int32/int64 → exact integers, double → number,
//            decimal128 → text, binary → base64 text, timestamp → {"I":…, "T":…},
//            regex → {"Options":…, "Pattern":…}, other kinds → null;
//   writing  integers → int32 when they fit, else int64 (unsigned beyond int64 → double),
//            text stays text (an "_id" is never turned into an object id: ids are text),
//            null, booleans, doubles, arrays and objects as they are.
// No operation throws; failures are returned as errors carrying the driver's message. A document
// that is not there is the error "mongo: no documents in result" (code
// kNotFound, IsNotFound).
// Each operation checks the context first and passes the time it has left to the server as
// maxTimeMS where the command accepts one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/config/sections.h"
#include "platform/json/json.h"

namespace platform::mongo {

inline constexpr std::string_view kNoDocuments = "mongo: no documents in result";

struct UpdateResult {
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t upserted = 0;
  json::Value upserted_id;  // null unless a document was upserted
};

struct DeleteResult {
  int64_t deleted = 0;
};

struct FindOptions {
  json::Value projection;  // null: whole documents
  json::Value sort;        // null: natural order, else e.g. {"createTime": -1}
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit
};

class Client;

// A database and a collection on the shared client. Cheap to make; safe to use from several
// threads at once (each operation borrows a pooled connection).
class Collection {
 public:
  Collection(std::shared_ptr<Client> client, std::string database, std::string collection);

  const std::string& database() const { return database_; }
  const std::string& name() const { return collection_; }

  // The first document matching `filter` (null filter: any). Not found: kNoDocuments.
  Result<json::Value> FindOne(const Context& ctx, const json::Value& filter,
                              const json::Value& projection = nullptr) const;
  Result<std::vector<json::Value>> Find(const Context& ctx, const json::Value& filter,
                                        const FindOptions& options = {}) const;
  // `pipeline` is a JSON array of stages.
  Result<std::vector<json::Value>> Aggregate(const Context& ctx, const json::Value& pipeline,
                                             bool allow_disk_use = false) const;
  // Documents matching `filter` (null or {}: all).
  Result<int64_t> Count(const Context& ctx, const json::Value& filter) const;
  // The "_id" of the stored document: the one given, else the object id the driver made (as
  // hex text).
  Result<json::Value> InsertOne(const Context& ctx, const json::Value& document) const;
  // Number of documents inserted (ordered: stops at the first failure).
  Result<int64_t> InsertMany(const Context& ctx, const std::vector<json::Value>& documents) const;
  // `update` is an update document ({"$set": …}) or a pipeline (array).
  Result<UpdateResult> UpdateOne(const Context& ctx, const json::Value& filter,
                                 const json::Value& update, bool upsert = false) const;
  Result<UpdateResult> UpdateMany(const Context& ctx, const json::Value& filter,
                                  const json::Value& update, bool upsert = false) const;
  Result<UpdateResult> ReplaceOne(const Context& ctx, const json::Value& filter,
                                  const json::Value& replacement, bool upsert = false) const;
  Result<DeleteResult> DeleteOne(const Context& ctx, const json::Value& filter) const;
  Result<DeleteResult> DeleteMany(const Context& ctx, const json::Value& filter) const;
  // Removes the collection; a collection that does not exist is no error.
  Status Drop(const Context& ctx) const;

 private:
  std::shared_ptr<Client> client_;
  std::string database_;
  std::string collection_;
};

// The shared client: a pool of connections to one deployment. Thread-safe. Collections are
// reached with Collection(client, database, collection).
class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // {"ping": 1} against the "admin" database with the primary read preference.
  Status Ping(const Context& ctx);
  // Runs one command document against `database` and returns the reply.
  Result<json::Value> RunCommand(const Context& ctx, const std::string& database,
                                 const json::Value& command);
  // Releases the pool; later operations fail with "mongo: client is disconnected".
  Status Disconnect();

  // Internal state; made only by NewMongoDB.
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Server selection gives up after this long, so an unreachable server fails in bounded time
// instead of waiting on the driver's 30-second default. A `serverSelectionTimeoutMS` written in
// the connection string takes precedence.
inline constexpr int kServerSelectionTimeoutMS = 10000;

// What NewMongoDB hands back: the client, its clean-up function and the error. When the first
// ping fails the client is null but the clean-up function is set.
struct NewResult {
  std::shared_ptr<Client> client;
  CleanupFunc cleanup;
  Status status;
};

// Connects by `cfg.Addr` (a mongodb:// connection string); PoolSize, HeartbeatInterval (seconds)
// and MaxConnIdleTime (seconds) override the string when not 0. DBName is not used.
// Errors: "创建Mongo客户端错误: …" (bad string, refused TLS options, pool not created),
// "Mongo客户端Ping错误: mongodb://<hosts>: <driver's text>" followed, when the server could not be
// reached, by "; <host>: TLS: ..." for the servers where a handshake of our own finds a cause.
//
// TLS comes from the string's own options (tls=true, tlsCAFile, tlsCertificateKeyFile; see
// tls.h for what the driver does with each); options that would skip a check of the server's
// certificate are refused, naming the option.
NewResult NewMongoDB(const config::Mongo& cfg);

// For a line about the connection of `addr`: "TLS off", or "TLS on, server certificate <subject>
// ... verified with tlsCAFile <path>" after a handshake of our own with its first server (see
// tlscheck::Describe).
std::string DescribeTls(const std::string& addr, std::chrono::milliseconds timeout);

}  // namespace platform::mongo
