#pragma once
// An activated job as the worker hands it to a job function: the fields of the gateway's
// ActivatedJob message, decoupled from the generated protocol classes.

#include <chrono>
#include <cstdint>
#include <string>

namespace platform::flow {

struct Job {
  int64_t Key = 0;
  std::string Type;
  int64_t ProcessInstanceKey = 0;
  std::string BpmnProcessId;
  int32_t ProcessDefinitionVersion = 0;
  int64_t ProcessDefinitionKey = 0;
  std::string ElementId;
  int64_t ElementInstanceKey = 0;
  std::string CustomHeaders;  // JSON object of texts
  std::string Worker;
  int32_t Retries = 0;
  int64_t Deadline = 0;   // epoch milliseconds when the activation times out
  std::string Variables;  // JSON object
  std::string TenantId;
  // When the worker received the job from the gateway; unset for a job not received by a worker.
  std::chrono::steady_clock::time_point Received{};
  // The same moment in epoch milliseconds (0: unset): with Deadline, how long the activation is.
  int64_t ReceivedAtMs = 0;
};

// Every field with its name, for diagnostic lines: "{Key:1 Type:t ...}".
std::string Describe(const Job& job);

}  // namespace platform::flow
