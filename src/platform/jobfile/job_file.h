#pragma once
// A job as a file holds it: the gateway stand-in's job files, and what `velmora explain` takes.
// One JSON object whose members are all optional:
//   "key", "type", "bpmnProcessId", "elementId", "processInstanceKey", "processDefinitionKey",
//   "processDefinitionVersion", "elementInstanceKey", "retries", "tenantId";
//   "customHeaders" and "variables": an object, or the JSON text of one;
//   "customHeadersRaw" and "variablesRaw": a text taken as it is, JSON or not (for jobs that try
//   a worker's error paths); each wins over its member without "Raw".
// Other members (a "description", say) are ignored. One parser for both readers, so that a file
// means the same job to the stand-in that hands it out and to explain that predicts it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace platform::jobfile {

// Largest job file read.
inline constexpr std::size_t kMaxJobFileBytes = 16 << 20;

struct JobFile {
  int64_t key = 0;
  std::string type;
  std::string bpmnProcessId;
  std::string elementId;
  int64_t processInstanceKey = 0;
  int64_t processDefinitionKey = 0;
  int32_t processDefinitionVersion = 0;
  int64_t elementInstanceKey = 0;
  int32_t retries = 0;
  std::string tenantId;
  std::string customHeaders = "{}";  // the text the gateway hands out
  std::string variables = "{}";
};

// The job in `value`; members that are absent or null keep the values of `defaults`. Errors name
// the member that is wrong: "a job must be a JSON object, not array", "job member \"variables\":
// an object is needed, not array", "job member \"variables\": a text that is no JSON object",
// "job member \"variablesRaw\": a text is needed, not number", and the field reader's for the
// numbers and texts.
Result<JobFile> Parse(const json::Value& value, const JobFile& defaults = {});

// The JSON document of the file at `path`, read only when it is a regular file (a FIFO or a
// device would block the reader or never end) of at most `max_bytes`. Errors start with the
// path: "<path>: not a regular file (a FIFO)", "<path>: no JSON: <reason>", and ReadFile's.
Result<json::Value> ReadDocument(const std::string& path, std::size_t max_bytes = kMaxJobFileBytes);

}  // namespace platform::jobfile
