/*
 * Runs MongoDB operations through the C driver on a pool of clients that threads share. An
 * operation first converts its JSON arguments to BSON, so bad input fails before a connection is
 * taken; then it borrows a client, calls the driver and turns the reply or the error into a
 * Result. A borrowed client holds Impl::mu shared and Disconnect takes it exclusively, so closing
 * waits for running operations. NewMongoDB prepares the driver, registers the password to be
 * masked and only then builds the pool; it hands out the client after a ping has succeeded.
 */
#include "platform/mongo/client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/config/mask.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/mongo/bson_json.h"
#include "platform/mongo/tls.h"

namespace platform::mongo {

// Owns the pool and the parsed connection string. A null pool means disconnected: Disconnect
// clears it under the exclusive lock and Borrowed reads it under the shared one, so neither may
// touch it without mu. The uri stays until the Impl itself goes.
struct Client::Impl {
  std::shared_mutex mu;  // shared: an operation is running; unique: disconnecting
  mongoc_client_pool_t* pool = nullptr;
  mongoc_uri_t* uri = nullptr;

  // Either pointer may be null: set-up can stop before there is a pool, and Disconnect may have
  // destroyed it already.
  ~Impl() {
    if (pool) mongoc_client_pool_destroy(pool);
    if (uri) mongoc_uri_destroy(uri);
  }
};

namespace {

// Texts that the driver's lines and errors must not show: the passwords of the connection strings
// in use. The driver ends the user information at the first "@", so with a raw "@" in a password
// it takes the rest of the password for the start of the host list and names it in its lines
// ("Failed to resolve cret@host"); that rest is hidden too.
class Secrets {
 public:
  // Registers the whole password and, for each "@" in it, what follows that "@". The password
  // "p@q@r" gives three secrets: "p@q@r", "q@r@" and "r@". The "@" at the end ties a part to the
  // place before a host name, so the same letters elsewhere in a text stay readable.
  void Add(std::string_view addr) {
    std::string_view password = config::URLPassword(addr);
    if (password.empty()) return;
    std::lock_guard lock(mu_);
    Put(std::string(password), std::string(config::kMask));
    for (auto at = password.find('@'); at != std::string_view::npos;
         at = password.find('@', at + 1)) {
      std::string rest(password.substr(at + 1));
      // A password that ends in "@" leaves an empty rest; its secret would be a bare "@", and
      // every "@" in a text would be rewritten.
      if (!rest.empty()) Put(rest + "@", std::string(config::kMask) + "@");
    }
  }

  // Works on its own copy of the text. The lock matters because the driver may log from its
  // threads while another address is being added.
  std::string Mask(std::string text) const {
    std::lock_guard lock(mu_);
    for (const auto& [secret, mask] : replacements_) {
      if (text.find(secret) != std::string::npos) text = ReplaceAll(text, secret, mask);
    }
    return text;
  }

 private:
  // Longest first, so that a whole password is masked before a part of it is looked for.
  void Put(std::string secret, std::string mask) {
    // The caller holds mu_. A secret that is listed already is left alone, so opening the same
    // address again does not grow the list.
    for (const auto& r : replacements_) {
      if (r.first == secret) return;
    }
    replacements_.emplace_back(std::move(secret), std::move(mask));
    std::stable_sort(replacements_.begin(), replacements_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> replacements_;
};

Secrets& DriverSecrets() {
  static auto* secrets = new Secrets();  // the driver may log from its threads during exit
  return *secrets;
}

// The driver's own log lines go to the service logger: errors as errors, the rest (server
// monitoring, unsupported optional commands) at debug level.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver numbers its levels from the gravest up: error and critical come first, then warning
  // and the milder ones.
  bool error = level <= MONGOC_LOG_LEVEL_CRITICAL;
  // Asked before masking, so that lines nobody will see are not searched for secrets.
  if (!log::Enabled(error ? log::kError : log::kDebug)) return;
  std::string text = DriverSecrets().Mask(message);
  if (error) {
    log::Errorf("mongo driver {}: {}", domain, text);
  } else {
    log::Debugf("mongo driver {}: {}", domain, text);
  }
}

// mongoc_init has to run before other driver calls and once per process. With call_once, a second
// thread also waits until the log handler is in place. The handler serves the whole process, not
// one client.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DriverLog, nullptr);
  });
}

// The driver's error with the code of its kind: the network (a socket time-out included) and server
// selection fail while the server cannot be reached; a server that ran out of the operation's time
// limit answers 50 (MaxTimeMSExpired); a few server answers mean it is stepping down or shutting
// down.
Error DriverError(const bson_error_t& e) {
  // Counted here, so a driver error must be converted once only; a second conversion would count
  // it twice.
  metrics::Global().mongo_errors.Inc();
  ErrorCode code = ErrorCode::kInternal;
  if (e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION) {
    code = ErrorCode::kUnavailable;
  } else if (e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_WRITE_CONCERN) {
    // These numbers are the server's own codes and mean something else in other error domains,
    // hence the check of the domain first. A code not listed stays kInternal.
    switch (e.code) {
      case 50:  // MaxTimeMSExpired
        code = ErrorCode::kDeadlineExceeded;
        break;
      case 91:     // ShutdownInProgress
      case 189:    // PrimarySteppedDown
      case 10107:  // NotWritablePrimary
      case 11600:  // InterruptedAtShutdown
      case 11602:  // InterruptedDueToReplStateChange
      case 13435:  // NotPrimaryNoSecondaryOk
        code = ErrorCode::kUnavailable;
        break;
      default:
        break;
    }
  }
  return Error(e.message, code);
}

// A client borrowed from the pool for one operation, with the pool held open meanwhile. When
// every pooled client is busy, a caller with a deadline waits until then and no longer.
class Borrowed {
 public:
  // Takes the shared lock before it looks at the pool, so the pool cannot be destroyed between the
  // check and the return of the client. It may end without a client, when the pool is gone or the
  // time has run out, so callers test get() first. Without a deadline the pop blocks until a
  // client comes free.
  Borrowed(Client::Impl& impl, const Context& ctx) : lock_(impl.mu), impl_(impl) {
    if (!impl_.pool) return;
    auto deadline = ctx.deadline();
    if (!deadline) {
      client_ = mongoc_client_pool_pop(impl_.pool);
      return;
    }
    // The driver's pop has no time limit of its own: poll the pool until the deadline.
    while ((client_ = mongoc_client_pool_try_pop(impl_.pool)) == nullptr) {
      // Looked at only after a failed try, so a client that is free is handed out even when the
      // deadline has just passed.
      if (std::chrono::steady_clock::now() >= *deadline || ctx.Done()) {
        timed_out_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The body runs before the members are destroyed, so the client is back in the pool before lock_
  // lets Disconnect proceed.
  ~Borrowed() {
    if (client_) mongoc_client_pool_push(impl_.pool, client_);
  }
  mongoc_client_t* get() const { return client_; }
  // Why get() is null.
  Error error() const {
    // Counts an error at each call, so it is called once per failed borrow.
    metrics::Global().mongo_errors.Inc();
    return timed_out_ ? DeadlineExceededError("mongo: connection pool timeout")
                      : UnavailableError("mongo: client is disconnected");
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  Client::Impl& impl_;
  mongoc_client_t* client_ = nullptr;
  bool timed_out_ = false;
};

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// Fails when the context is over; otherwise the time it has left in milliseconds (0: none set).
Result<int64_t> MaxTime(const Context& ctx) {
  if (ctx.Done()) return ctx.DoneError();
  auto left = ctx.Remaining();
  if (!left) return int64_t{0};
  // Less than a millisecond left would count as 0, which callers read as no limit; it is raised to
  // 1 so that the limit still holds.
  return std::max<int64_t>(1, left->count());
}

// Runs `fn(collection)` on a borrowed connection.
template <typename Fn>
auto WithCollection(Client::Impl& impl, const Context& ctx, const std::string& db,
                    const std::string& name, Fn&& fn)
    -> decltype(fn(static_cast<mongoc_collection_t*>(nullptr))) {
  // The order of these locals matters. They are destroyed in reverse, so the collection goes
  // before its client returns to the pool, where another thread may take it at once. For the same
  // reason fn must be done with its cursors when it returns and must not hand out anything tied to
  // the collection.
  Borrowed client(impl, ctx);
  if (!client.get()) return client.error();
  CollectionPtr coll(mongoc_client_get_collection(client.get(), db.c_str(), name.c_str()));
  return fn(coll.get());
}

// Reads the whole result into memory. A document from the cursor is good only until the next step,
// so each is converted at once.
Result<std::vector<json::Value>> Drain(mongoc_cursor_t* cursor) {
  std::vector<json::Value> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(FromBson(doc));
  bson_error_t error;
  // The loop ends in the same way at the last document and on a failure; only this call tells them
  // apart. On a failure the documents read so far are dropped.
  if (mongoc_cursor_error(cursor, &error)) return DriverError(error);
  return out;
}

// Appending copies the converted document into opts, so the temporary one may go at the end. A
// null value would be added as an empty document, so callers leave out options that are null.
Status AppendJson(bson_t* opts, const char* key, const json::Value& value) {
  auto doc = ToBson(value);
  if (!doc.ok()) return doc.error();
  BSON_APPEND_DOCUMENT(opts, key, doc->get());
  return Status::Ok();
}

// Counts missing from the reply read as 0. An upsert that inserted gives matched 0 and upserted 1,
// with the new id in upserted_id; otherwise that field keeps its initial value.
UpdateResult ReadUpdateReply(const bson_t* reply) {
  json::Value r = FromBson(reply);
  UpdateResult out;
  out.matched = r.value("matchedCount", int64_t{0});
  out.modified = r.value("modifiedCount", int64_t{0});
  out.upserted = r.value("upsertedCount", int64_t{0});
  if (r.contains("upsertedId")) out.upserted_id = r["upsertedId"];
  return out;
}

enum class UpdateKind { kOne, kMany, kReplace };

// Common path of the three update methods, which differ only in kind. MaxTime serves here as the
// check that the context is not already over.
Result<UpdateResult> RunUpdate(Client::Impl& impl, const std::string& db, const std::string& name,
                               const Context& ctx, const json::Value& filter,
                               const json::Value& update, bool upsert, UpdateKind kind) {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  auto f = ToBson(filter);
  if (!f.ok()) return f.error();
  // An array is an aggregation pipeline used as the update; an object holds update operators or,
  // for kReplace, the new document.
  Result<BsonPtr> u = update.is_array() ? ArrayToBson(update) : ToBson(update);
  if (!u.ok()) return u.error();
  BsonPtr opts(bson_new());
  if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
  return WithCollection(impl, ctx, db, name, [&](mongoc_collection_t* c) -> Result<UpdateResult> {
    bson_t reply;
    bson_error_t error;
    bool ok = false;
    switch (kind) {
      case UpdateKind::kOne:
        ok = mongoc_collection_update_one(c, f->get(), u->get(), opts.get(), &reply, &error);
        break;
      case UpdateKind::kMany:
        ok = mongoc_collection_update_many(c, f->get(), u->get(), opts.get(), &reply, &error);
        break;
      case UpdateKind::kReplace:
        ok = mongoc_collection_replace_one(c, f->get(), u->get(), opts.get(), &reply, &error);
        break;
    }
    // The driver sets up reply on failure too, so it is owned before ok is looked at. bson_destroy
    // frees what the reply holds but not the struct, which lives on the stack; reply stays
    // readable until owned goes out of scope.
    BsonPtr owned(&reply);
    if (!ok) return DriverError(error);
    return ReadUpdateReply(&reply);
  });
}

// A null or empty filter matches every document: with many set, that clears the collection.
Result<DeleteResult> RunDelete(Client::Impl& impl, const std::string& db, const std::string& name,
                               const Context& ctx, const json::Value& filter, bool many) {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  auto f = ToBson(filter);
  if (!f.ok()) return f.error();
  return WithCollection(impl, ctx, db, name, [&](mongoc_collection_t* c) -> Result<DeleteResult> {
    bson_t reply;
    bson_error_t error;
    bool ok = many ? mongoc_collection_delete_many(c, f->get(), nullptr, &reply, &error)
                   : mongoc_collection_delete_one(c, f->get(), nullptr, &reply, &error);
    BsonPtr owned(&reply);
    if (!ok) return DriverError(error);
    DeleteResult out;
    out.deleted = FromBson(&reply).value("deletedCount", int64_t{0});
    return out;
  });
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Client::~Client() = default;

// Waits for the operations that hold the shared lock, then closes the pool. Later calls find it
// null and do nothing, and later operations fail with "client is disconnected". A thread must not
// call this while it has a client borrowed, as it would wait for itself.
Status Client::Disconnect() {
  std::unique_lock<std::shared_mutex> lock(impl_->mu);
  if (impl_->pool) {
    mongoc_client_pool_destroy(impl_->pool);
    impl_->pool = nullptr;
  }
  return Status::Ok();
}

// Sends the command to the primary and returns its whole reply as JSON. The context governs the
// start and the wait for a pooled client; a time limit on the server's side has to be part of the
// command itself.
Result<json::Value> Client::RunCommand(const Context& ctx, const std::string& database,
                                       const json::Value& command) {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  auto cmd = ToBson(command);
  if (!cmd.ok()) return cmd.error();
  Borrowed client(*impl_, ctx);
  if (!client.get()) return client.error();
  mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client.get(), database.c_str(), cmd->get(), prefs, &reply,
                                         &error);
  mongoc_read_prefs_destroy(prefs);
  BsonPtr owned(&reply);
  if (!ok) return DriverError(error);
  return FromBson(&reply);
}

// The content of the reply is dropped: what counts is that a server was found and answered without
// an error.
Status Client::Ping(const Context& ctx) {
  return RunCommand(ctx, "admin", json::Value{{"ping", 1}}).status();
}

// Makes no contact with the server. The shared pointer keeps the client object alive, but not
// connected: after Disconnect the operations here fail.
Collection::Collection(std::shared_ptr<Client> client, std::string database, std::string collection)
    : client_(std::move(client)),
      database_(std::move(database)),
      collection_(std::move(collection)) {}

// Goes through Find with a limit of 1. No match is a NotFound error with the text kNoDocuments,
// not a null value, so callers can tell it from other failures.
Result<json::Value> Collection::FindOne(const Context& ctx, const json::Value& filter,
                                        const json::Value& projection) const {
  FindOptions options;
  options.projection = projection;
  options.limit = 1;
  auto docs = Find(ctx, filter, options);
  if (!docs.ok()) return docs.error();
  if (docs->empty()) return NotFoundError(std::string(kNoDocuments));
  return std::move(docs->front());
}

Result<std::vector<json::Value>> Collection::Find(const Context& ctx, const json::Value& filter,
                                                  const FindOptions& options) const {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  auto f = ToBson(filter);
  if (!f.ok()) return f.error();
  BsonPtr opts(bson_new());
  // Null means the option was not given and leaves it out of the request.
  if (!options.projection.is_null()) {
    Status s = AppendJson(opts.get(), "projection", options.projection);
    if (!s.ok()) return s.error();
  }
  if (!options.sort.is_null()) {
    Status s = AppendJson(opts.get(), "sort", options.sort);
    if (!s.ok()) return s.error();
  }
  // Zero or negative values are not sent, so a limit of 0 returns all matches.
  if (options.skip > 0) BSON_APPEND_INT64(opts.get(), "skip", options.skip);
  if (options.limit > 0) BSON_APPEND_INT64(opts.get(), "limit", options.limit);
  // With one document wanted, the server closes the cursor after the first batch and no later
  // request is needed to end it.
  if (options.limit == 1) BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  // Lets the server stop the work too: with 250 ms left it gets maxTimeMS 250 and answers 50 when
  // that runs out, which DriverError turns into kDeadlineExceeded. A *max of 0 means no deadline,
  // so nothing is sent.
  if (*max > 0) BSON_APPEND_INT64(opts.get(), "maxTimeMS", *max);
  return WithCollection(
      client_->impl(), ctx, database_, collection_,
      [&](mongoc_collection_t* c) -> Result<std::vector<json::Value>> {
        CursorPtr cursor(mongoc_collection_find_with_opts(c, f->get(), opts.get(), nullptr));
        return Drain(cursor.get());
      });
}

// The pipeline must be a JSON array, even for a single stage; null is an error here, unlike for a
// filter.
Result<std::vector<json::Value>> Collection::Aggregate(const Context& ctx,
                                                       const json::Value& pipeline,
                                                       bool allow_disk_use) const {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  auto p = ArrayToBson(pipeline);
  if (!p.ok()) return p.error();
  // The driver expects {"pipeline": [...]} or a bare array document; the latter is what we have.
  BsonPtr opts(bson_new());
  if (allow_disk_use) BSON_APPEND_BOOL(opts.get(), "allowDiskUse", true);
  if (*max > 0) BSON_APPEND_INT64(opts.get(), "maxTimeMS", *max);
  return WithCollection(client_->impl(), ctx, database_, collection_,
                        [&](mongoc_collection_t* c) -> Result<std::vector<json::Value>> {
                          CursorPtr cursor(mongoc_collection_aggregate(
                              c, MONGOC_QUERY_NONE, p->get(), opts.get(), nullptr));
                          return Drain(cursor.get());
                        });
}

Result<int64_t> Collection::Count(const Context& ctx, const json::Value& filter) const {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  auto f = ToBson(filter);
  if (!f.ok()) return f.error();
  BsonPtr opts(bson_new());
  if (*max > 0) BSON_APPEND_INT64(opts.get(), "maxTimeMS", *max);
  return WithCollection(
      client_->impl(), ctx, database_, collection_, [&](mongoc_collection_t* c) -> Result<int64_t> {
        bson_error_t error;
        int64_t n =
            mongoc_collection_count_documents(c, f->get(), opts.get(), nullptr, nullptr, &error);
        // The driver reports failure as -1; 0 is a valid count.
        if (n < 0) return DriverError(error);
        return n;
      });
}

// Returns the id of the new document: the caller's own "_id" unchanged, or the hex text of the one
// made here.
Result<json::Value> Collection::InsertOne(const Context& ctx, const json::Value& document) const {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  // ToBson takes null for an empty document, so without this check a null would be inserted as
  // one.
  if (!document.is_object()) {
    return Errorf("mongo: a document must be an object, not {}", json::TypeName(document));
  }
  json::Value id;
  BsonPtr doc(bson_new());
  if (document.contains("_id")) {
    id = document["_id"];
  } else {
    // Made here, as the driver would, so that the caller learns it.
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(doc.get(), "_id", &oid);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    id = std::string(hex);
  }
  auto rest = ToBson(document);
  if (!rest.ok()) return rest.error();
  // Until here doc is empty or holds just the new id, so an id made here comes first in the
  // document sent, and one from the caller keeps its place.
  bson_concat(doc.get(), rest->get());
  return WithCollection(
      client_->impl(), ctx, database_, collection_,
      [&](mongoc_collection_t* c) -> Result<json::Value> {
        bson_error_t error;
        if (!mongoc_collection_insert_one(c, doc.get(), nullptr, nullptr, &error)) {
          return DriverError(error);
        }
        return id;
      });
}

// Converts all documents before it takes a connection, so one bad document means that none is
// inserted. The result is a count; ids the driver adds to documents without "_id" are not
// reported.
Result<int64_t> Collection::InsertMany(const Context& ctx,
                                       const std::vector<json::Value>& documents) const {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  if (documents.empty()) return int64_t{0};
  std::vector<BsonPtr> owned;
  BsonPtrList docs;
  for (const auto& d : documents) {
    if (!d.is_object()) {
      return Errorf("mongo: a document must be an object, not {}", json::TypeName(d));
    }
    auto b = ToBson(d);
    if (!b.ok()) return b.error();
    // The driver wants an array of plain pointers, while owned keeps the documents alive through
    // the call. Moving a BsonPtr does not move the bson_t it points to, so the pointer stored here
    // stays good when owned grows.
    docs.push_back(b->get());
    owned.push_back(std::move(b.value()));
  }
  return WithCollection(
      client_->impl(), ctx, database_, collection_, [&](mongoc_collection_t* c) -> Result<int64_t> {
        bson_t reply;
        bson_error_t error;
        bool ok =
            mongoc_collection_insert_many(c, docs.data(), docs.size(), nullptr, &reply, &error);
        BsonPtr r(&reply);
        if (!ok) return DriverError(error);
        return FromBson(&reply).value("insertedCount", int64_t{0});
      });
}

Result<UpdateResult> Collection::UpdateOne(const Context& ctx, const json::Value& filter,
                                           const json::Value& update, bool upsert) const {
  return RunUpdate(client_->impl(), database_, collection_, ctx, filter, update, upsert,
                   UpdateKind::kOne);
}

Result<UpdateResult> Collection::UpdateMany(const Context& ctx, const json::Value& filter,
                                            const json::Value& update, bool upsert) const {
  return RunUpdate(client_->impl(), database_, collection_, ctx, filter, update, upsert,
                   UpdateKind::kMany);
}

Result<UpdateResult> Collection::ReplaceOne(const Context& ctx, const json::Value& filter,
                                            const json::Value& replacement, bool upsert) const {
  return RunUpdate(client_->impl(), database_, collection_, ctx, filter, replacement, upsert,
                   UpdateKind::kReplace);
}

Result<DeleteResult> Collection::DeleteOne(const Context& ctx, const json::Value& filter) const {
  return RunDelete(client_->impl(), database_, collection_, ctx, filter, false);
}

Result<DeleteResult> Collection::DeleteMany(const Context& ctx, const json::Value& filter) const {
  return RunDelete(client_->impl(), database_, collection_, ctx, filter, true);
}

Status Collection::Drop(const Context& ctx) const {
  auto max = MaxTime(ctx);
  if (!max.ok()) return max.error();
  return WithCollection(
      client_->impl(), ctx, database_, collection_, [&](mongoc_collection_t* c) -> Status {
        bson_error_t error;
        // Success and a missing collection both end as Ok, so dropping twice is fine. The server
        // names the second case by code 26, NamespaceNotFound; the message is searched as well for
        // answers that carry another code.
        if (mongoc_collection_drop(c, &error)) return Status::Ok();
        // Dropping what is not there is no failure.
        if (error.code == 26 ||
            std::string(error.message).find("ns not found") != std::string::npos) {
          return Status::Ok();
        }
        return DriverError(error);
      });
}

// Opens a client and proves it with a ping. On failure status says why and client is not set. The
// clean-up is set as soon as the pool has an owner, so it is there after a failed ping too and can
// close the pool.
NewResult NewMongoDB(const config::Mongo& cfg) {
  InitDriver();
  // Has to come before the address is parsed, since the parser's error may already quote a part of
  // it.
  DriverSecrets().Add(cfg.Addr);
  NewResult out;
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(cfg.Addr.c_str(), &error);
  if (!uri) {
    out.status = Errorf("创建Mongo客户端错误: {}", DriverSecrets().Mask(error.message));
    return out;
  }
  auto impl = std::make_unique<Client::Impl>();
  // From here the Impl owns the uri, so the early returns below free it.
  impl->uri = uri;
  if (Status tls = CheckTlsOptions(uri); !tls.ok()) {
    out.status = Errorf("创建Mongo客户端错误: {}", DriverSecrets().Mask(tls.message()));
    return out;
  }
  // Seconds in the configuration, milliseconds in the driver: 10 becomes 10000. Zero leaves what
  // the address or the driver sets.
  if (cfg.HeartbeatInterval > 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS,
                                   static_cast<int32_t>(cfg.HeartbeatInterval) * 1000);
  }
  if (cfg.MaxConnIdleTime > 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS,
                                   static_cast<int32_t>(cfg.MaxConnIdleTime) * 1000);
  }
  // A value in the address wins over this default.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                   kServerSelectionTimeoutMS);
  }
  impl->pool = mongoc_client_pool_new_with_error(uri, &error);
  if (!impl->pool) {
    out.status = Errorf("创建Mongo客户端错误: {}", DriverSecrets().Mask(error.message));
    return out;
  }
  // Version 2 makes the driver report server errors in the domain MONGOC_ERROR_SERVER with the
  // server's own codes, which DriverError relies on. It has to be set before the first client is
  // taken from the pool.
  mongoc_client_pool_set_error_api(impl->pool, MONGOC_ERROR_API_VERSION_2);
  if (cfg.PoolSize > 0) {
    // Capped before the cast to 32 bits, so that a huge setting does not wrap to a small pool.
    uint64_t size = std::min<uint64_t>(cfg.PoolSize, std::numeric_limits<int32_t>::max());
    mongoc_client_pool_max_size(impl->pool, static_cast<uint32_t>(size));
  }
  auto client = std::make_shared<Client>(std::move(impl));
  // Holds the client, so Disconnect can run at any later time; it closes the pool even while
  // collections still refer to the client.
  out.cleanup = [client] {
    Status s = client->Disconnect();
    if (!s.ok()) log::Errorf("mongo close error: {}", s.message());
  };
  // The context has no deadline, so with no server in reach it is the server selection timeout set
  // above that ends the ping. The raw uri used below is still valid, as client owns the Impl that
  // holds it.
  Status ping = client->Ping(Context::Background());
  if (!ping.ok()) {
    std::string text = ping.message();
    // The servers were not reached: a handshake of our own may tell why.
    if (ping.error().code() == ErrorCode::kUnavailable) text += TlsCauses(uri);
    // The driver's text is not kept as the cause: it may name a part of the password.
    out.status = Errorf(ping.error().code(), "Mongo客户端Ping错误: {}: {}",
                        DriverSecrets().Mask(HostsText(uri)), DriverSecrets().Mask(text));
    return out;
  }
  out.client = client;
  return out;
}

}  // namespace platform::mongo
