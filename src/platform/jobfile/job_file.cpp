/*
 * Turns a JSON document on disk into a job record in two separate steps. ReadDocument checks the
 * path, reads the file and decodes it; Parse then lays the members of the decoded object over a
 * copy of the defaults. The steps share no state, so a JSON value from elsewhere can go straight
 * to Parse.
 */
#include "platform/jobfile/job_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/file.h"

namespace platform::jobfile {
namespace {

// A member that holds a JSON object or its JSON text, or (under `raw_name`) any text.
Status ReadText(const json::Value& job, const char* name, const char* raw_name, std::string& out) {
  // A null raw member counts as absent, so the plain member is still looked at. Any other raw
  // member settles the result here, and the plain one is not even checked.
  if (const json::Value* raw = json::FindField(job, raw_name); raw && !raw->is_null()) {
    if (!raw->is_string()) {
      return Errorf(ErrorCode::kInvalidArgument, "job member \"{}\": a text is needed, not {}",
                    raw_name, json::TypeName(*raw));
    }
    out = raw->get<std::string>();
    return Status::Ok();
  }
  const json::Value* v = json::FindField(job, name);
  // `out` is left alone, so the text from the defaults survives.
  if (!v || v->is_null()) return Status::Ok();
  if (v->is_object()) {
    // An object is stored in the codec's spelling, so {"b": 1, "a": 2} becomes {"a":2,"b":1}.
    Result<std::string> text = json::Encode(*v);
    if (!text.ok()) return text.error();
    out = std::move(text).value();
    return Status::Ok();
  }
  if (v->is_string()) {
    // Decoding only proves that the text is an object. The text itself is stored, with its own
    // spacing and key order.
    auto decoded = json::Decode(v->get_ref<const std::string&>());
    if (!decoded.ok() || !decoded->is_object()) {
      return Errorf(ErrorCode::kInvalidArgument, "job member \"{}\": a text that is no JSON object",
                    name);
    }
    out = v->get<std::string>();
    return Status::Ok();
  }
  return Errorf(ErrorCode::kInvalidArgument, "job member \"{}\": an object is needed, not {}", name,
                json::TypeName(*v));
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

Result<JobFile> Parse(const json::Value& value, const JobFile& defaults) {
  if (!value.is_object()) {
    return Errorf(ErrorCode::kInvalidArgument, "a job must be a JSON object, not {}",
                  json::TypeName(value));
  }
  JobFile job = defaults;
  // Both are read at 64 bits and start from the defaults, so an absent member passes through the
  // range check below unchanged.
  int64_t version = job.processDefinitionVersion, retries = job.retries;
  json::FieldReader r(value, "job");
  r.Int("key", job.key)
      .Text("type", job.type)
      .Text("bpmnProcessId", job.bpmnProcessId)
      .Text("elementId", job.elementId)
      .Int("processInstanceKey", job.processInstanceKey)
      .Int("processDefinitionKey", job.processDefinitionKey)
      .Int("processDefinitionVersion", version)
      .Int("elementInstanceKey", job.elementInstanceKey)
      .Int("retries", retries)
      .Text("tenantId", job.tenantId);
  // The reader runs through the whole chain after an error and keeps the first one, so one check
  // here covers all ten members.
  if (!r.status().ok()) return r.status().error().WithCode(ErrorCode::kInvalidArgument);
  const std::pair<int64_t, const char*> narrow[] = {{version, "processDefinitionVersion"},
                                                    {retries, "retries"}};
  // Must run before the casts below, which would otherwise change the number: 2147483648 is one
  // above INT32_MAX and is refused here.
  for (const auto& [number, name] : narrow) {
    if (number < INT32_MIN || number > INT32_MAX) {
      return Errorf(ErrorCode::kInvalidArgument, "job member \"{}\": {} does not fit 32 bits", name,
                    number);
    }
  }
  job.processDefinitionVersion = static_cast<int32_t>(version);
  job.retries = static_cast<int32_t>(retries);
  if (Status s = ReadText(value, "customHeaders", "customHeadersRaw", job.customHeaders); !s.ok()) {
    return s.error();
  }
  if (Status s = ReadText(value, "variables", "variablesRaw", job.variables); !s.ok()) {
    return s.error();
  }
  return job;
}

Result<json::Value> ReadDocument(const std::string& path, std::size_t max_bytes) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes the check below.
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf(ErrorCode::kInvalidArgument, "open {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Errorf(ErrorCode::kInvalidArgument, "{}: not a regular file ({})", path,
                  FileKind(st.st_mode));
  }
  auto text = ReadFile(path, max_bytes);
  if (!text.ok()) return Error(text.error().message(), ErrorCode::kInvalidArgument);
  auto value = json::Decode(*text);
  if (!value.ok()) {
    return Errorf(ErrorCode::kInvalidArgument, "{}: no JSON: {}", path, value.error().message());
  }
  return value;
}

}  // namespace platform::jobfile
