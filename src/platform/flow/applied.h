#pragma once
// The applied-once record: what a job's completion carried, kept in Redis for a while after the
// job's writes were answered with success, so that a job handed out again (its completion lost,
// the process killed before it) is completed with the same result instead of writing again.
//
// One key per job, "<prefix><job key>", holding the result object's JSON text, with an expiry.
// A single key per job routes to one node of a cluster like any other key.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/redis/client.h"

namespace platform::flow {

class AppliedRecord {
 public:
  virtual ~AppliedRecord() = default;
  // The result stored for job `key`; nullopt when the job's change has not been recorded.
  virtual Result<std::optional<json::Value>> Lookup(const Context& ctx, int64_t key) = 0;
  // Records that job `key`'s change was applied, with the result its completion carries.
  virtual Status Store(const Context& ctx, int64_t key, const json::Value& result) = 0;
};

// The record in Redis under "<prefix><job key>", kept for `ttl`.
std::shared_ptr<AppliedRecord> NewRedisAppliedRecord(std::shared_ptr<redis::Client> redis,
                                                     std::string prefix, std::chrono::seconds ttl);

}  // namespace platform::flow
