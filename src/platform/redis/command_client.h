#pragma once
// The typed operations of Client, written once over one primitive: send a command, get its reply.
// The single-server and the cluster client differ only in where a command goes.

#include <string>
#include <vector>

#include "platform/redis/client.h"

namespace platform::redis {

class CommandClient : public Client {
 public:
  // Sends one command and returns its reply (an error reply is a reply, not an error here);
  // transport failures are errors.
  virtual Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args) = 0;

  Result<std::string> Get(const Context& ctx, const std::string& key) override;
  Result<std::string> HGet(const Context& ctx, const std::string& key,
                           const std::string& field) override;
  Result<std::vector<std::optional<std::string>>> HMGet(
      const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override;
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> HDel(const Context& ctx, const std::string& key,
                       const std::vector<std::string>& fields) override;
  Status Set(const Context& ctx, const std::string& key, const std::string& value,
             std::chrono::milliseconds expiration) override;
  Result<int64_t> HSet(const Context& ctx, const std::string& key,
                       const FieldValues& values) override;
  Result<bool> HMSet(const Context& ctx, const std::string& key,
                     const FieldValues& values) override;
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const std::string& value) override;
  Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiration) override;
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                     const std::string& key) override;
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;

  // PING; any reply but PONG is an error.
  Status Ping(const Context& ctx) override;

 private:
  // Do, with error and nil replies turned into errors.
  Result<Reply> Run(const Context& ctx, const std::vector<std::string>& args);
};

// Appends EX/PX for a non-zero expiration (seconds when whole, else milliseconds).
void AppendExpiration(std::vector<std::string>& args, std::chrono::milliseconds expiration);

// The first error among the replies of a pipeline (nil replies count, as "redis: nil").
Status FirstError(const std::vector<Reply>& replies);

}  // namespace platform::redis
