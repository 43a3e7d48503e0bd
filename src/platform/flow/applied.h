#pragma once
// The applied-once record: what a job's completion carries, kept in Redis from the moment the
// job's writes were answered with success until the engine has taken the completion, so that a
// job handed out again in between (its completion lost, the process killed before it) is
// completed with the same result instead of writing again.
//
// One key per job, "<prefix><job key>", holding {"job": <identity>, "result": <result>} with an
// expiry. A single key per job routes to one node of a cluster like any other key.
//
// Assumptions, and what happens where they break:
// - Job keys repeat. They are a partition number and a counter, and an engine whose data is new
//   (a cluster recreated, a second engine on the same Redis) counts again from the start. So the
//   record names the job it belongs to (process instance, element instance, process id, element
//   id), and a record of another job under the same key reads as no record: the new job is
//   handled as any other and its own record replaces the old one. A record without that identity
//   (written before records carried one) cannot be matched and also reads as no record. Engines
//   that share one Redis can also be kept apart by giving each its own prefix.
// - Once the engine has taken a completion it never hands the job out again, so the record is
//   only worth keeping until then: it is deleted once the completion is accepted, off the job's
//   path (Forget). Records of completions that were never confirmed expire after the ttl.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/flow/job.h"
#include "platform/json/json.h"
#include "platform/redis/client.h"

namespace platform::flow {

class AppliedRecord {
 public:
  virtual ~AppliedRecord() = default;
  // The result recorded for `job`; nullopt when nothing is recorded under its key, or when what
  // is recorded there belongs to another job.
  virtual Result<std::optional<json::Value>> Lookup(const Context& ctx, const Job& job) = 0;
  // Records that `job`'s change was applied, with the result its completion carries.
  virtual Status Store(const Context& ctx, const Job& job, const json::Value& result) = 0;
  // Drops `job`'s record once the engine has taken its completion. Returns at once; the record
  // is deleted in the background (and expires anyway if that fails).
  virtual void Forget(const Job& job) = 0;
  // Deletes what Forget queued, waiting at most `wait`, and stops taking more. Later Forget
  // calls are ignored.
  virtual void Close(std::chrono::milliseconds wait) = 0;
};

// The record in Redis under "<prefix><job key>", kept for `ttl`.
std::shared_ptr<AppliedRecord> NewRedisAppliedRecord(std::shared_ptr<redis::Client> redis,
                                                     std::string prefix, std::chrono::seconds ttl);

// The identity a record is matched on: {"bpmnProcessId", "elementId", "elementInstanceKey",
// "processInstanceKey"}, the keys as decimal texts (they exceed a double's exact integers).
json::Value JobIdentity(const Job& job);

}  // namespace platform::flow
