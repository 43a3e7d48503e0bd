#pragma once
// A stand-in for the workflow engine's gateway, speaking the real gRPC protocol (proto/): it
// holds jobs, hands them out on ActivateJobs or pushes them on StreamActivatedJobs, takes
// CompleteJob and FailJob, and records every call as one JSON object ("event": "activate" |
// "stream" | "activated" | "streamEnd" | "complete" | "fail" | "timeout" | "add"; calls carry the
// caller's "peer" address; "activated" names its "road", "poll" or "stream"; every record has its
// "time" in epoch milliseconds and "timeUs" in microseconds).
//
// Job streams work as the engine's: a job that becomes activatable (added, failed with retries
// left once its back-off is over, timed out) is activated for an open stream of its type, taking
// the streams of a type in turn, and pushed down it; only when no stream of its type is open does
// it wait for an activation request. A stream's writes wait for its reader (gRPC flow control):
// the jobs pushed meanwhile wait, activated, in the stream's queue. A stream that is cancelled or
// whose reader is gone leaves the jobs it did not deliver activated, so they are handed out again
// once their job timeout has passed ("streamEnd" lists them as "undelivered").
//
// Jobs carry a tenant id ("<default>" unless the job says otherwise). As an engine with
// multi-tenancy does, an activation or a stream is handed only the jobs of the tenants its request
// names ("tenantIds"; none: "<default>"); the records of both name the request's "tenantIds".
//
// Like the engine it honours maxJobsToActivate, the long-poll requestTimeout (0: the default,
// negative: answer at once) and the job timeout: a job activated and neither completed nor failed
// is handed out again once its timeout has passed, and never to two workers at once. A failed
// job with retries left is handed out again after its retryBackOff; with none left it stays
// failed. Activated jobs go out in as many messages of the response stream as it takes to keep
// each under the gateway's message limit, as the engine's gateway does. Faults can be injected
// per method: a refusal (UNAVAILABLE, RESOURCE_EXHAUSTED, ...) for the next N calls, commands
// carried out whose answer is lost (the caller sees UNAVAILABLE), and a delay before every answer.
//
// It can serve TLS (a certificate chain and key) and require access tokens as a gateway with
// authentication on does: a call without a valid token (tools/devauth) is answered
// UNAUTHENTICATED and recorded ("event": "unauthenticated"); calls with one are counted by token.
//
// The job store outlives the gRPC server: Stop and Serve again on the same port to play a gateway
// that goes away and comes back.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/jobfile/job_file.h"
#include "platform/json/json.h"

namespace devgateway {

using platform::Result;
using platform::Status;
namespace json = platform::json;

// The tenant of a job that names none, and the one tenant a request naming none is handed jobs of.
inline constexpr const char* kDefaultTenant = "<default>";

// A job as submitted, in the form of platform/jobfile (files, control endpoint; every member is
// optional, "customHeadersRaw" and "variablesRaw" carry texts that need not be valid JSON, for
// testing workers' error paths), with the stand-in's defaults.
struct JobDraft : platform::jobfile::JobFile {
  JobDraft() {
    type = "updateExTableRecord";  // key 0: assigned
    processDefinitionVersion = 1;
    retries = 3;
    tenantId = kDefaultTenant;
  }
};

// The job as JSON, headers and variables in their ...Raw forms (ParseJob reads it back whole).
json::Value ToJSON(const JobDraft& job);

// Reads one job object, an array of them, or {"jobs": [...]}.
Result<std::vector<JobDraft>> ParseJobs(const json::Value& value);
// Reads a JSON file, or every *.json file of a directory in name order.
Result<std::vector<JobDraft>> LoadJobs(const std::string& path);

enum class JobState { kActivatable, kActivated, kCompleted, kFailed };
const char* StateName(JobState state);

// A job as the stand-in holds it.
struct JobView {
  JobDraft draft;
  JobState state = JobState::kActivatable;
  std::string worker;   // last worker it was handed to
  int activations = 0;  // times handed out
  int32_t retries = 0;  // retries left
  json::Value ToJSON() const;
};

// "UNAVAILABLE", "RESOURCE_EXHAUSTED", ... for the codes the stand-in answers with.
const char* CodeName(grpc::StatusCode code);
std::optional<grpc::StatusCode> CodeByName(std::string_view name);

// Faults of one method ("ActivateJobs", "StreamActivatedJobs", "CompleteJob", "FailJob",
// "Topology"). A refused stream is refused when it is opened.
struct Fault {
  int unavailable = 0;  // the next N calls are refused with `code`, nothing done
  std::chrono::milliseconds delay{0};
  grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
  // After the refusals, the next N commands (CompleteJob, FailJob) are carried out but their
  // answer is lost: the caller sees UNAVAILABLE.
  int lose_answers = 0;
  // After those, the next N commands are carried out at once and answered only after `delay`
  // (for them the delay comes after, not before): a caller whose deadline ends first never
  // learns that its command was taken.
  int late_answers = 0;
};

class DevGateway {
 public:
  struct Options {
    // Long-poll time for activations that ask for 0.
    std::chrono::milliseconds default_request_timeout{10000};
    // Receives every record in the order made, from a task of its own (never under the lock
    // of the jobs), so that a slow sink does not slow the gateway down.
    std::function<void(const json::Value&)> record_sink;
    // Keep every record in memory for Records() and WaitRecords(). A long run that streams its
    // records to record_sink turns this off, or the list grows without bound.
    bool keep_records = true;
    // Largest message of the activation response stream (the gateway's default gRPC limit).
    std::size_t max_message_bytes = 4 << 20;
    // Caps the job timeout a worker asks for; 0: no cap. Lets tests see a job handed out again
    // after seconds instead of minutes.
    std::chrono::milliseconds max_job_timeout{0};
    // The key given to the first job that comes without one; 0: one drawn from the clock, so that
    // runs do not repeat each other's keys. An engine whose data is new counts from the start
    // again: giving the same first key plays such an engine.
    int64_t first_key = 0;
    // Serve TLS with the certificate chain and private key of these PEM files; empty: plaintext.
    std::string tls_certificate_file;
    std::string tls_key_file;
    // Take only calls carrying "authorization: Bearer <token>" with a token signed with this key
    // (tools/devauth/token.h) that has not expired; empty: every call.
    std::string token_key;
    // Answer StreamActivatedJobs UNIMPLEMENTED, as a gateway without job streams does.
    bool streams_unimplemented = false;
  };

  explicit DevGateway(Options options);
  DevGateway() : DevGateway(Options{}) {}
  ~DevGateway();
  DevGateway(const DevGateway&) = delete;
  DevGateway& operator=(const DevGateway&) = delete;

  // Starts serving on `address` ("host:port"; port 0 picks a free one, and a later Serve("")
  // reuses the port picked first). Fails when the port cannot be bound.
  Status Serve(const std::string& address);
  // Stops serving: calls in progress are cancelled, the jobs stay.
  void Stop();
  bool serving() const;
  // "127.0.0.1:<port>" of the last Serve.
  std::string address() const;
  int port() const;

  // Adds jobs; returns their keys.
  std::vector<int64_t> AddJobs(std::vector<JobDraft> jobs);
  void SetFault(const std::string& method, Fault fault);
  // Ends every open job stream with `code`, as a gateway whose broker went away does; the jobs a
  // stream had not delivered stay activated until their timeout.
  void EndStreams(grpc::StatusCode code);

  std::vector<JobView> Jobs();
  std::optional<JobView> Job(int64_t key);
  std::vector<json::Value> Records() const;
  // The records whose "event" is `event`.
  std::vector<json::Value> Records(const std::string& event) const;
  // The calls taken, by access token, and those refused for want of a valid one:
  // {"tokens": {"<token>": <calls>}, "refused": <calls>}.
  json::Value TokenCalls() const;
  // Waits until `pred` holds over the records, up to `timeout`; true when it does.
  bool WaitRecords(const std::function<bool(const std::vector<json::Value>&)>& pred,
                   std::chrono::milliseconds timeout) const;

 private:
  class Service;
  struct Stored;
  struct JobStream;

  // The fault of one call.
  struct TakenFault {
    std::chrono::milliseconds delay{0};
    std::optional<grpc::StatusCode> refuse;  // refuse the call with this code
    bool lose_answer = false;                // do it, then answer UNAVAILABLE
    bool late_answer = false;                // do it, then answer after the delay
  };
  TakenFault TakeFault(const std::string& method);
  // The refusal of a call without a valid access token; nullopt when it may go on.
  std::optional<grpc::Status> Authenticate(grpc::ServerContext* ctx, const char* method);
  // Hands the records made so far to the sink, outside the lock of the jobs.
  void WriteRecords();
  void Record(json::Value record);
  // Returns timed-out jobs to the pool. Needs mu_.
  void ExpireLocked(std::chrono::steady_clock::time_point now);
  // Moves a job between states, keeping the indexes. Need mu_.
  void MakeActivatableLocked(int64_t key, Stored& s);
  void ActivateLocked(int64_t key, Stored& s, std::chrono::steady_clock::time_point deadline);
  void EndLocked(int64_t key, Stored& s, JobState state);
  // Activates every activatable job of a type with an open stream for one of them and queues it
  // there. Needs mu_.
  void PushLocked(std::chrono::steady_clock::time_point now);
  void RecordLocked(json::Value record);

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable jobs_cv_;     // jobs became available
  mutable std::condition_variable records_cv_;  // a record was made
  std::map<int64_t, Stored> jobs_;
  std::vector<int64_t> order_;  // keys in order of adding
  // Indexes over jobs_, so that a call costs no more with many finished jobs: the activatable
  // jobs by order of adding, the activated ones by deadline.
  std::map<uint64_t, int64_t> activatable_;
  // The open job streams by job type, and the stream of each type whose turn is next.
  std::map<std::string, std::vector<std::shared_ptr<JobStream>>> streams_;
  std::map<std::string, std::size_t> stream_turn_;
  std::set<std::pair<std::chrono::steady_clock::time_point, int64_t>> activated_;
  int64_t next_key_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int64_t> calls_by_token_;
  int64_t unauthenticated_ = 0;
  std::vector<json::Value> records_;
  bool shutting_down_ = false;
  // Records waiting for the sink, and the task that hands them over.
  std::mutex sink_mu_;  // serialises calls of the sink
  std::vector<json::Value> outbox_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
};

}  // namespace devgateway
