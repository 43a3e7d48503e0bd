/*
 * Builds each Redis command as a vector of strings, sends it through the virtual Do and turns the
 * reply into a typed result. Nearly every method goes through Run, which makes errors of transport
 * failures, error replies and nil replies, so what remains is to check the reply type and take the
 * value out. Integer answers share AsInteger. SetNX with an expiration calls Do itself, because
 * nil is a regular answer there. The class adds no fields of its own.
 */
#include "platform/redis/command_client.h"

#include "platform/redis/conn.h"

namespace platform::redis {
namespace {

Error Unexpected(const std::string& command, const Reply& r) {
  return Errorf("redis: unexpected reply type {} to {}", static_cast<int>(r.type), command);
}

// Takes the Result of Run whole, so the two calls can be nested; a failed one passes its error on
// before the reply is touched.
Result<int64_t> AsInteger(const std::string& command, Result<Reply> r) {
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kInteger) return Unexpected(command, *r);
  return r->integer;
}

std::vector<std::string> WithArgs(std::vector<std::string> head,
                                  const std::vector<std::string>& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

std::vector<std::string> WithFieldValues(std::vector<std::string> head, const FieldValues& fv) {
  head.reserve(head.size() + 2 * fv.size());
  for (const auto& [f, v] : fv) {
    head.push_back(f);
    head.push_back(v);
  }
  return head;
}

}  // namespace

// 2000 ms appends EX 2, while 1500 ms appends PX 1500, so no fraction of a second is lost. Zero or
// a negative value appends nothing, and SET then stores the key without expiry.
void AppendExpiration(std::vector<std::string>& args, std::chrono::milliseconds expiration) {
  if (expiration.count() <= 0) return;
  if (expiration.count() % 1000 == 0) {
    args.push_back("EX");
    args.push_back(std::to_string(expiration.count() / 1000));
  } else {
    args.push_back("PX");
    args.push_back(std::to_string(expiration.count()));
  }
}

// Stops at the first failure in reply order: for OK, nil, error it returns the not-found status of
// the nil and does not reach the error.
Status FirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    Status s = ReplyStatus(r);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Result<Reply> CommandClient::Run(const Context& ctx, const std::vector<std::string>& args) {
  auto r = Do(ctx, args);
  if (!r.ok()) return r.error();
  Status s = ReplyStatus(*r);
  if (!s.ok()) return s.error();
  return std::move(r.value());
}

Result<std::string> CommandClient::Get(const Context& ctx, const std::string& key) {
  auto r = Run(ctx, {"GET", key});
  if (!r.ok()) return r.error();
  // A missing key has already left as the not-found error from Run, so an empty string returned
  // here is a stored empty value.
  if (r->type != Reply::Type::kString) return Unexpected("GET", *r);
  return std::move(r->str);
}

Result<std::string> CommandClient::HGet(const Context& ctx, const std::string& key,
                                        const std::string& field) {
  auto r = Run(ctx, {"HGET", key, field});
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kString) return Unexpected("HGET", *r);
  return std::move(r->str);
}

Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(
    const Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  auto r = Run(ctx, WithArgs({"HMGET", key}, fields));
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kArray) return Unexpected("HMGET", *r);
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements.size());
  // Run has judged only the outer array. A nil inside it is a missing field and becomes nullopt
  // instead of being skipped, so that out[i] still belongs to fields[i].
  for (auto& e : r->elements) {
    if (e.type == Reply::Type::kString) {
      out.emplace_back(std::move(e.str));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

Result<int64_t> CommandClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return AsInteger("DEL", Run(ctx, WithArgs({"DEL"}, keys)));
}

Result<int64_t> CommandClient::HDel(const Context& ctx, const std::string& key,
                                    const std::vector<std::string>& fields) {
  return AsInteger("HDEL", Run(ctx, WithArgs({"HDEL", key}, fields)));
}

Status CommandClient::Set(const Context& ctx, const std::string& key, const std::string& value,
                          std::chrono::milliseconds expiration) {
  std::vector<std::string> args{"SET", key, value};
  AppendExpiration(args, expiration);
  auto r = Run(ctx, args);
  return r.status();
}

Result<int64_t> CommandClient::HSet(const Context& ctx, const std::string& key,
                                    const FieldValues& values) {
  return AsInteger("HSET", Run(ctx, WithFieldValues({"HSET", key}, values)));
}

Result<bool> CommandClient::HMSet(const Context& ctx, const std::string& key,
                                  const FieldValues& values) {
  auto r = Run(ctx, WithFieldValues({"HMSET", key}, values));
  if (!r.ok()) return r.error();
  // A reply that is neither an error nor nil, yet not the status OK, gives false.
  return r->type == Reply::Type::kStatus && r->str == "OK";
}

Result<bool> CommandClient::HSetNX(const Context& ctx, const std::string& key,
                                   const std::string& field, const std::string& value) {
  auto n = AsInteger("HSETNX", Run(ctx, {"HSETNX", key, field, value}));
  if (!n.ok()) return n.error();
  return *n == 1;
}

Result<bool> CommandClient::SetNX(const Context& ctx, const std::string& key,
                                  const std::string& value, std::chrono::milliseconds expiration) {
  // SETNX answers with an integer, 1 when the key was set and 0 when it existed, so this branch
  // needs no nil handling.
  if (expiration.count() <= 0) {
    auto n = AsInteger("SETNX", Run(ctx, {"SETNX", key, value}));
    if (!n.ok()) return n.error();
    return *n == 1;
  }
  std::vector<std::string> args{"SET", key, value};
  AppendExpiration(args, expiration);
  args.push_back("NX");
  // Do instead of Run, which would turn the nil reply into a not-found error before it could be
  // read as false.
  auto r = Do(ctx, args);
  if (!r.ok()) return r.error();
  // A nil reply is the key that already existed, not an error.
  if (r->type == Reply::Type::kNil) return false;
  Status s = ReplyStatus(*r);
  if (!s.ok()) return s.error();
  return true;
}

Result<std::map<std::string, std::string>> CommandClient::HGetAll(const Context& ctx,
                                                                  const std::string& key) {
  auto r = Run(ctx, {"HGETALL", key});
  if (!r.ok()) return r.error();
  // Fields and values come in turn, so 3 fields make 6 elements and an odd count cannot be paired.
  // A missing key answers with an empty array, which gives an empty map, not an error as in Get.
  if (r->type != Reply::Type::kArray || r->elements.size() % 2 != 0) {
    return Unexpected("HGETALL", *r);
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out[std::move(r->elements[i].str)] = std::move(r->elements[i + 1].str);
  }
  return out;
}

Result<int64_t> CommandClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return AsInteger("EXISTS", Run(ctx, WithArgs({"EXISTS"}, keys)));
}

Status CommandClient::Ping(const Context& ctx) {
  auto r = Run(ctx, {"PING"});
  if (!r.ok()) return r.error();
  if (r->str != "PONG") return Unexpected("PING", *r);
  return Status::Ok();
}

}  // namespace platform::redis
