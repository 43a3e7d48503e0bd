/*
 * Runs Redis commands over hiredis connections that a bounded pool lends out. A command enters at
 * Pool::Do or Pool::Round, where Use takes a lease from Acquire, lets the Conn write the command
 * and read its replies, and sorts a failure by how far it got. A plain connection leaves socket
 * traffic to hiredis; over TLS only its output buffer and reply parser are used, with TlsStream
 * moving the bytes. A transport failure sets broken_, and Release then drops the connection
 * instead of pooling it. The mutex of the pool guards idle_, open_ and closed_, and is not held
 * while dialing.
 */
#include "platform/redis/conn.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/metrics/metrics.h"

namespace platform::redis {
namespace {

// Raises anything below 1 ms to 1 ms, because a zero timeval on a socket means no timeout at all.
// 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  if (d.count() < 1) d = std::chrono::milliseconds(1);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The shorter of `limit` and the time the context has left; an error when it has none left.
Result<std::chrono::milliseconds> Bound(const Context& ctx, std::chrono::milliseconds limit) {
  if (ctx.Done()) return ctx.DoneError();
  auto left = ctx.Remaining();
  if (left && *left < limit) {
    // Time can run out between the Done check and this one, so a zero or negative rest is still
    // caught.
    if (left->count() <= 0) return DeadlineExceededError("context deadline exceeded");
    return *left;
  }
  return limit;
}

}  // namespace

Result<std::pair<std::string, int>> SplitAddr(const std::string& addr) {
  // The last colon is the separator, since an IPv6 host holds colons too: "[::1]:6379" gives host
  // "::1", its brackets removed below, and port 6379.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return Errorf("redis: address {} has no port", addr);
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  for (char c : addr.substr(colon + 1)) {
    // The range test inside the loop keeps port from overflowing on a long run of digits: for
    // "999999" it is 99999 after five digits, and the sixth is refused.
    if (c < '0' || c > '9' || port > 65535) return Errorf("redis: invalid port in {}", addr);
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > 65535) return Errorf("redis: invalid port in {}", addr);
  if (host.empty()) host = "127.0.0.1";
  return std::make_pair(host, port);
}

bool SpeaksTls(const std::string& addr, std::chrono::milliseconds timeout) {
  auto hp = SplitAddr(addr);
  if (!hp.ok()) return false;
  // Taken before connecting, so that the TCP connect and the TLS probe share one time budget.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  redisContext* c = redisConnectWithTimeout(hp->first.c_str(), hp->second, ToTimeval(timeout));
  if (c == nullptr) return false;
  const bool tls = c->err == 0 && TlsStream::ServerAnswers(c->fd, addr, deadline);
  redisFree(c);
  return tls;
}

// Copies the whole tree, arrays by recursion, so the result stays valid after freeReplyObject. A
// type without a case of its own ends as kNil.
Reply ConvertReply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(ConvertReply(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// Counts each error reply in redis_errors, so calling it twice for one reply counts twice. A nil
// is not counted.
Status ReplyStatus(const Reply& reply) {
  if (reply.type == Reply::Type::kError) {
    metrics::Global().redis_errors.Inc();
    return Error(reply.str, ReplyErrorCode(reply.str));
  }
  if (reply.type == Reply::Type::kNil) return NotFoundError(std::string(kNil));
  return Status::Ok();
}

ErrorCode ReplyErrorCode(std::string_view reply) {
  // Error replies of a server that cannot serve for now: loading its data set, a cluster without
  // all its slots covered or failing over, a replica that lost its master, a busy script.
  static constexpr std::string_view kPassing[] = {"LOADING",    "CLUSTERDOWN", "TRYAGAIN",
                                                  "MASTERDOWN", "BUSY",        "READONLY"};
  // Only the first word counts, and it must match in full: "LOADING Redis is loading" gives
  // LOADING, while a BUSYGROUP error is not taken for BUSY. Without a space, find returns npos and
  // substr keeps the whole text.
  const std::string_view prefix = reply.substr(0, reply.find(' '));
  for (std::string_view p : kPassing) {
    if (prefix == p) return ErrorCode::kUnavailable;
  }
  return ErrorCode::kInternal;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& addr,
                                         const Options& opts) {
  auto hp = SplitAddr(addr);
  if (!hp.ok()) return hp.error();
  auto timeout = Bound(ctx, opts.dial_timeout);
  if (!timeout.ok()) return timeout.error();
  // One deadline for the TCP connect and the TLS handshake: what the connect uses up is missing
  // from the handshake.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  redisContext* c = redisConnectWithTimeout(hp->first.c_str(), hp->second, ToTimeval(*timeout));
  if (c == nullptr) return Errorf("redis: dial {}: out of memory", addr);
  if (c->err) {
    // Refused, unreachable or timed out alike: the server cannot be reached.
    Error e = Errorf(ErrorCode::kUnavailable, "redis: dial {}: {}", addr, c->errstr);
    redisFree(c);
    return e;
  }
  redisEnableKeepAlive(c);
  // From here conn owns the context, so the early returns below free it through ~Conn.
  std::unique_ptr<Conn> conn(new Conn(c, addr, opts));
  if (opts.tls) {
    auto stream = TlsStream::Connect(opts.tls, c->fd, addr, hp->first, deadline);
    if (!stream.ok()) {
      // A handshake cut short by the caller's deadline says nothing about the port.
      if (stream.error().code() == ErrorCode::kDeadlineExceeded && *timeout < opts.dial_timeout) {
        return Errorf(ErrorCode::kDeadlineExceeded, "redis: {}: TLS handshake: {}", addr,
                      ctx.Done() ? ctx.DoneError().message() : "context deadline exceeded");
      }
      return stream.error();
    }
    conn->tls_ = std::move(stream).value();
  }
  // Comes after the TLS set-up, so that over TLS the password travels encrypted. Do succeeds even
  // when the server refuses the login, which is why the reply goes through ReplyStatus as well.
  if (!opts.username.empty() || !opts.password.empty()) {
    auto r = conn->Do(ctx, opts.username.empty()
                               ? std::vector<std::string>{"AUTH", opts.password}
                               : std::vector<std::string>{"AUTH", opts.username, opts.password});
    if (!r.ok()) return r.error();
    Status s = ReplyStatus(*r);
    if (!s.ok()) return s.error();
  }
  return conn;
}

Conn::~Conn() {
  tls_.reset();  // its goodbye goes out before the socket closes
  redisFree(c_);
}

bool Conn::StillOpen() {
  if (broken_) return false;
  if (tls_) return tls_->Idle();
  // An idle connection has nothing to read: end of stream or data both mean it is not usable.
  char byte;
  // MSG_PEEK leaves a byte that is there unread, and MSG_DONTWAIT keeps the call from blocking. A
  // result of 0 is the end of the stream; only "would block" means open and quiet.
  ssize_t n = ::recv(c_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Fails without marking the connection broken when the context has no time left: nothing was
// written yet, so it can go back to the pool.
Status Conn::SetDeadline(const Context& ctx) {
  auto timeout = Bound(ctx, opts_.io_timeout);
  if (!timeout.ok()) return timeout.error();
  // Changing the socket timeout costs a system call: only when it differs.
  if (*timeout != current_timeout_) {
    if (redisSetTimeout(c_, ToTimeval(*timeout)) != REDIS_OK) return TransportError();
    current_timeout_ = *timeout;
  }
  return Status::Ok();
}

// Reads errno, so it has to be called right after the hiredis call that failed, before anything
// else can overwrite it. A socket timeout shows up as an I/O error with EAGAIN.
Error Conn::TransportError() {
  broken_ = true;
  if (c_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return Errorf(ErrorCode::kDeadlineExceeded, "redis: {}: i/o timeout", addr_);
  }
  return Errorf(ErrorCode::kUnavailable, "redis: {}: {}", addr_,
                c_->err ? c_->errstr : "connection error");
}

Status Conn::Append(const std::vector<std::string>& args) {
  // Most commands have a handful of arguments: keep their pointers on the stack.
  constexpr size_t kInline = 16;
  const char* argv_inline[kInline];
  size_t len_inline[kInline];
  std::vector<const char*> argv_heap;
  std::vector<size_t> len_heap;
  const char** argv = argv_inline;
  size_t* lens = len_inline;
  if (args.size() > kInline) {
    argv_heap.resize(args.size());
    len_heap.resize(args.size());
    argv = argv_heap.data();
    lens = len_heap.data();
  }
  // Lengths go along with the pointers, so values may hold spaces or NUL bytes. hiredis copies the
  // arguments into its output buffer, and nothing is sent yet.
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  if (redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv, lens) != REDIS_OK) {
    return TransportError();
  }
  return Status::Ok();
}

Status Conn::FlushTls() {
  Status s = tls_->Write(std::string_view(c_->obuf, sdslen(c_->obuf)));
  // sdsclear, whose declaration hiredis 0.14 leaves without C linkage.
  sdssetlen(c_->obuf, 0);
  c_->obuf[0] = '\0';
  if (!s.ok()) return TlsError(s.error());
  return Status::Ok();
}

Error Conn::TlsError(Error e) {
  broken_ = true;
  return e;
}

Result<Reply> Conn::ReadTlsReply() {
  void* raw = nullptr;
  while (true) {
    // Asks the parser before reading the stream: one read can bring several replies, and waiting
    // for more bytes while a complete reply is already buffered could block until the timeout. A
    // null raw means the reply is still incomplete.
    if (redisReaderGetReply(c_->reader, &raw) != REDIS_OK) {
      return TlsError(Errorf(ErrorCode::kUnavailable, "redis: {}: {}", addr_, c_->reader->errstr));
    }
    if (raw != nullptr) break;
    char buf[16 * 1024];
    auto n = tls_->Read(buf, sizeof buf);
    if (!n.ok()) return TlsError(n.error());
    if (redisReaderFeed(c_->reader, buf, *n) != REDIS_OK) {
      return TlsError(Errorf(ErrorCode::kUnavailable, "redis: {}: {}", addr_, c_->reader->errstr));
    }
  }
  auto* r = static_cast<redisReply*>(raw);
  Reply reply = ConvertReply(r);
  freeReplyObject(r);
  return reply;
}

Result<Reply> Conn::ReadReply() {
  if (tls_) return ReadTlsReply();
  void* raw = nullptr;
  // On a plain connection redisGetReply first writes out what Append has buffered, which is why
  // Round and Do flush by hand only over TLS.
  if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) return TransportError();
  auto* r = static_cast<redisReply*>(raw);
  Reply reply = ConvertReply(r);
  freeReplyObject(r);
  return reply;
}

Result<std::vector<Reply>> Conn::Round(const Context& ctx,
                                       const std::vector<std::vector<std::string>>& commands) {
  if (broken_) return Errorf(ErrorCode::kUnavailable, "redis: {}: connection closed", addr_);
  Status s = SetDeadline(ctx);
  if (!s.ok()) return s.error();
  for (const auto& args : commands) {
    s = Append(args);
    if (!s.ok()) return s.error();
  }
  if (tls_) {
    s = FlushTls();
    if (!s.ok()) return s.error();
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  // Replies arrive in the order of the commands, so replies[i] answers commands[i], and an error
  // reply takes its place like any other. If a read fails, the replies already read are dropped
  // with it.
  for (size_t i = 0; i < commands.size(); ++i) {
    auto r = ReadReply();
    if (!r.ok()) return r.error();
    replies.push_back(std::move(r.value()));
  }
  return replies;
}

Result<Reply> Conn::Do(const Context& ctx, const std::vector<std::string>& args) {
  if (broken_) return Errorf(ErrorCode::kUnavailable, "redis: {}: connection closed", addr_);
  Status s = SetDeadline(ctx);
  if (!s.ok()) return s.error();
  s = Append(args);
  if (!s.ok()) return s.error();
  if (tls_) {
    s = FlushTls();
    if (!s.ok()) return s.error();
  }
  return ReadReply();
}

size_t DefaultPoolSize() {
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; that is taken as one CPU, giving
  // 10. With 8 CPUs it is 80.
  return 10 * static_cast<size_t>(cpus == 0 ? 1 : cpus);
}

// max_ is worked out from opts_, not from opts, which has been moved from by then; this relies on
// opts_ being declared before max_.
Pool::Pool(std::string addr, Options opts)
    : addr_(std::move(addr)),
      opts_(std::move(opts)),
      max_(opts_.pool_size > 0 ? static_cast<size_t>(opts_.pool_size) : DefaultPoolSize()) {}

Pool::~Pool() { Close(); }

// A moved-from lease holds no connection, so each one goes back just once. The lease keeps a bare
// pointer to the pool, which must therefore outlive it.
Pool::Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_));
}

// open_ counts idle and lent connections and those being dialed, so a dropped one has to be taken
// off. Either way a waiter can go on, with this connection or with the freed slot.
void Pool::Release(std::unique_ptr<Conn> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || conn->broken()) {
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  auto wait = Bound(ctx, opts_.pool_timeout);
  if (!wait.ok()) return wait.error();
  // Fixed once for all rounds of the loop, so that finding stale connections does not lengthen the
  // wait for a free one.
  auto until = std::chrono::steady_clock::now() + *wait;
  while (true) {
    std::unique_ptr<Conn> idle;
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (true) {
        if (closed_) return UnavailableError("redis: client is closed");
        if (!idle_.empty()) {
          // The connection returned last is reused first.
          idle = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        if (open_ < max_) {
          // The slot is reserved before the lock is released; otherwise several callers could dial
          // at once and exceed max_.
          ++open_;
          break;  // dial outside the lock
        }
        if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
          return DeadlineExceededError("redis: connection pool timeout");
        }
      }
    }
    if (!idle) break;
    // Checked outside the lock: a server that went away closed it meanwhile, and a command written
    // into it would fail without telling whether it ran.
    if (idle->StillOpen()) return Lease(this, std::move(idle));
    std::lock_guard<std::mutex> lock(mu_);
    // Gives up the slot of the stale connection, then tries again. The lock is declared after idle
    // and so is released before the connection is closed.
    --open_;
    cv_.notify_one();
  }
  auto conn = Conn::Dial(ctx, addr_, opts_);
  if (!conn.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    // The reserved slot must be returned when the dial fails, or each failure would shrink the
    // pool for good.
    --open_;
    cv_.notify_one();
    return conn.error();
  }
  return Lease(this, std::move(conn.value()));
}

// The lease lives until the return, so broken() can still be asked after send has run. Error
// replies count as success here, since a reply was read.
template <typename T, typename Send>
Result<T> Pool::Use(const Context& ctx, SendFailure* failure, Send send) {
  SendFailure kind = SendFailure::kNone;
  auto lease = Acquire(ctx);
  Result<T> out = lease.ok() ? send(**lease) : Result<T>(lease.error());
  if (!out.ok()) {
    metrics::Global().redis_errors.Inc();
    if (lease.ok()) {
      // A connection breaks only on a transport failure; anything else stopped before writing.
      kind = (*lease)->broken() ? SendFailure::kInFlight : SendFailure::kLocal;
    } else {
      // No lease was had: it is kLocal if the pool is closed or the context has ended, and
      // kUnreached otherwise, a pool timeout included.
      std::lock_guard<std::mutex> lock(mu_);
      kind = closed_ || ctx.Done() ? SendFailure::kLocal : SendFailure::kUnreached;
    }
  }
  if (failure) *failure = kind;
  return out;
}

Result<std::vector<Reply>> Pool::Round(const Context& ctx,
                                       const std::vector<std::vector<std::string>>& commands,
                                       SendFailure* failure) {
  return Use<std::vector<Reply>>(ctx, failure,
                                 [&](Conn& conn) { return conn.Round(ctx, commands); });
}

Result<Reply> Pool::Do(const Context& ctx, const std::vector<std::string>& args,
                       SendFailure* failure) {
  return Use<Reply>(ctx, failure, [&](Conn& conn) { return conn.Do(ctx, args); });
}

// May dial a new connection, as Acquire does, when no idle one is usable.
Result<PeerCertificate> Pool::Peer(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  const TlsStream* tls = (*lease)->tls();
  return tls ? tls->peer() : PeerCertificate{};
}

// Can be called again, as the destructor does: idle_ is then empty and open_ stays as it is. Lent
// connections are untouched and get dropped in Release.
void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
    // Wakes every waiter, since each must see closed_ and give up. The swapped-out connections are
    // closed after the lock is released.
    cv_.notify_all();
  }
}

}  // namespace platform::redis
