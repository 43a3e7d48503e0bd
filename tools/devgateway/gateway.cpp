/*
 * Plays a job-dispatching gateway over gRPC with its jobs held in memory, so that workers can be
 * run against it. Jobs come in through AddJobs and wait in activatable_, in order of adding; polls
 * and open streams move them to activated_, ordered by deadline, and a completion, a failure or a
 * timeout takes them out again. Calls run at the same time and share this state under mu_; methods
 * whose names end in Locked need it held. What happens is queued as JSON records under that lock,
 * and WriteRecords hands them to the sink once it is released.
 */
#include "tools/devgateway/gateway.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "platform/base/file.h"
#include "proto/gateway.grpc.pb.h"
#include "tools/devauth/token.h"

namespace devgateway {

using platform::Errorf;
using platform::ReadFile;
using Clock = std::chrono::steady_clock;

namespace {

// Keys look like the engine's: partition 1 in the high bits, a counter below. Like an engine, a
// stand-in never hands out a key that an earlier one handed out (workers keep per-job records,
// such as the applied-once record, for a day): the counter starts from the clock, 1024 keys per
// microsecond, which wraps only every 25 days.
int64_t FirstKey() {
  constexpr int64_t kPartition = int64_t{1} << 51;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The mask keeps the counter within the low 51 bits, so it cannot touch the partition bit: 3
  // microseconds give 2^51 + 3072. The wrap comes after 2^41 microseconds.
  return kPartition | ((static_cast<uint64_t>(micros) * 1024) & (kPartition - 1));
}
// The longest a waiting call sleeps before it looks again. A cancelled call, an expired job
// timeout and a finished back-off do not signal jobs_cv_, so they are noticed only by looking.
constexpr auto kSlice = std::chrono::milliseconds(20);

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Parses into the JobFile base and assigns just that part of the draft; whatever JobDraft adds to
// it keeps its default.
Result<JobDraft> ParseJob(const json::Value& v) {
  auto parsed = platform::jobfile::Parse(v, JobDraft{});
  if (!parsed.ok()) return parsed.error();
  JobDraft job;
  static_cast<platform::jobfile::JobFile&>(job) = std::move(parsed).value();
  return job;
}

// The job's variables reduced to the names asked for; texts that are no JSON object go as they
// are.
std::string FetchVariables(const std::string& variables,
                           const google::protobuf::RepeatedPtrField<std::string>& names) {
  // With no names the text goes out unchanged. Otherwise {"a":1,"b":2} asked for "a" and "c"
  // becomes {"a":1}: a name that is not there is left out, not sent as null.
  if (names.empty()) return variables;
  auto decoded = json::Decode(variables);
  if (!decoded.ok() || !decoded->is_object()) return variables;
  json::Value picked = json::Value::object();
  for (const auto& name : names) {
    if (auto it = decoded->find(name); it != decoded->end()) picked[name] = *it;
  }
  return json::Dump(picked);
}

// The job as it goes out to `worker`, activated until `job_timeout` from now.
gateway_protocol::ActivatedJob Activated(
    const JobView& view, const std::string& worker, std::chrono::milliseconds job_timeout,
    const google::protobuf::RepeatedPtrField<std::string>& fetch) {
  const JobDraft& draft = view.draft;
  gateway_protocol::ActivatedJob job;
  job.set_key(draft.key);
  job.set_type(draft.type);
  job.set_processinstancekey(draft.processInstanceKey);
  job.set_bpmnprocessid(draft.bpmnProcessId);
  job.set_processdefinitionversion(draft.processDefinitionVersion);
  job.set_processdefinitionkey(draft.processDefinitionKey);
  job.set_elementid(draft.elementId);
  job.set_elementinstancekey(draft.elementInstanceKey);
  job.set_customheaders(draft.customHeaders);
  job.set_worker(worker);
  // Taken from the view, not the draft: FailJob changes the retries that are left, while the draft
  // keeps the number the job was added with.
  job.set_retries(view.retries);
  // The message carries wall-clock milliseconds, which the worker can compare with its own clock.
  // The gateway expires the job by a separate steady-clock deadline, set in ActivateLocked.
  job.set_deadline(NowMillis() + job_timeout.count());
  job.set_variables(FetchVariables(draft.variables, fetch));
  job.set_tenantid(draft.tenantId);
  return job;
}

// The tenants a request names; none: the default tenant, as an engine with multi-tenancy hands
// out.
std::set<std::string> Tenants(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  if (ids.empty()) return {kDefaultTenant};
  return {ids.begin(), ids.end()};
}

json::Value Strings(const google::protobuf::RepeatedPtrField<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Read in both directions, by CodeName and CodeByName. A code that is not listed prints as
// "UNKNOWN", and a name that is not listed, "UNKNOWN" among them, is not accepted as input.
constexpr std::pair<grpc::StatusCode, const char*> kCodeNames[] = {
    {grpc::StatusCode::OK, "OK"},
    {grpc::StatusCode::CANCELLED, "CANCELLED"},
    {grpc::StatusCode::INVALID_ARGUMENT, "INVALID_ARGUMENT"},
    {grpc::StatusCode::DEADLINE_EXCEEDED, "DEADLINE_EXCEEDED"},
    {grpc::StatusCode::NOT_FOUND, "NOT_FOUND"},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED"},
    {grpc::StatusCode::FAILED_PRECONDITION, "FAILED_PRECONDITION"},
    {grpc::StatusCode::UNIMPLEMENTED, "UNIMPLEMENTED"},
    {grpc::StatusCode::INTERNAL, "INTERNAL"},
    {grpc::StatusCode::UNAVAILABLE, "UNAVAILABLE"},
};

}  // namespace

const char* CodeName(grpc::StatusCode code) {
  for (const auto& [c, name] : kCodeNames) {
    if (c == code) return name;
  }
  return "UNKNOWN";
}

std::optional<grpc::StatusCode> CodeByName(std::string_view name) {
  for (const auto& [c, n] : kCodeNames) {
    if (name == n) return c;
  }
  return std::nullopt;
}

const char* StateName(JobState state) {
  switch (state) {
    case JobState::kActivatable:
      return "activatable";
    case JobState::kActivated:
      return "activated";
    case JobState::kCompleted:
      return "completed";
    case JobState::kFailed:
      return "failed";
  }
  return "unknown";
}

json::Value JobView::ToJSON() const {
  return json::Value{{"key", draft.key},
                     {"type", draft.type},
                     {"state", StateName(state)},
                     {"worker", worker},
                     {"activations", activations},
                     {"retries", retries},
                     {"bpmnProcessId", draft.bpmnProcessId},
                     {"tenantId", draft.tenantId}};
}

// Carries the headers and variables as raw text, without decoding them. A key of 0 means that none
// has been chosen, so it is left out; AddJobs gives such a job its key.
json::Value ToJSON(const JobDraft& job) {
  json::Value v{{"type", job.type},
                {"bpmnProcessId", job.bpmnProcessId},
                {"elementId", job.elementId},
                {"processInstanceKey", job.processInstanceKey},
                {"processDefinitionKey", job.processDefinitionKey},
                {"processDefinitionVersion", job.processDefinitionVersion},
                {"elementInstanceKey", job.elementInstanceKey},
                {"retries", job.retries},
                {"tenantId", job.tenantId},
                {"customHeadersRaw", job.customHeaders},
                {"variablesRaw", job.variables}};
  if (job.key != 0) v["key"] = job.key;
  return v;
}

// Accepts one job, an array of jobs or an object whose "jobs" is an array. An object without such
// an array is taken as a job itself. The first bad job fails the whole list, and an empty array
// gives an empty list.
Result<std::vector<JobDraft>> ParseJobs(const json::Value& value) {
  const json::Value* list = &value;
  if (value.is_object()) {
    if (const json::Value* jobs = json::FindField(value, "jobs"); jobs && jobs->is_array()) {
      list = jobs;
    }
  }
  std::vector<JobDraft> out;
  if (!list->is_array()) {
    auto job = ParseJob(*list);
    if (!job.ok()) return job.error();
    out.push_back(std::move(*job));
    return out;
  }
  for (const auto& item : *list) {
    auto job = ParseJob(item);
    if (!job.ok()) return job.error();
    out.push_back(std::move(*job));
  }
  return out;
}

// Reads one file, or the .json files directly inside a directory. The suffix matters only in a
// directory; a file named by the caller is read whatever it is called. The first file that fails
// ends the load with no jobs.
Result<std::vector<JobDraft>> LoadJobs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Errorf("cannot read {}", path);
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return Errorf("cannot read directory {}", path);
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      // More than five characters, so a file called just ".json" is passed over.
      if (name.size() > 5 && name.substr(name.size() - 5) == ".json") {
        files.push_back(path + "/" + name);
      }
    }
    closedir(dir);
    // readdir gives no particular order. Sorting makes the order of the jobs, and so the keys
    // AddJobs gives them, follow the file names.
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  std::vector<JobDraft> out;
  for (const auto& file : files) {
    // The stand-in takes job files of any size (load tests); explain bounds its own.
    auto value = platform::jobfile::ReadDocument(file, platform::kNoSizeLimit);
    if (!value.ok()) return value.error();
    auto jobs = ParseJobs(*value);
    if (!jobs.ok()) return Errorf("{}: {}", file, jobs.error().message());
    out.insert(out.end(), jobs->begin(), jobs->end());
  }
  return out;
}

// A job with its place in the indexes. While activatable it is in activatable_ under `seq`; while
// activated it is in activated_ under {deadline, key}; once completed or failed it is in neither,
// but stays in jobs_. Change the state only through MakeActivatableLocked, ActivateLocked and
// EndLocked, which keep the indexes in step.
struct DevGateway::Stored {
  JobView view;
  uint64_t seq = 0;                  // order of adding
  Clock::time_point deadline{};      // while activated
  Clock::time_point available_at{};  // after a failure with back-off
};

// One open job stream, as its request asked, and the jobs activated for it but not yet written.
struct DevGateway::JobStream {
  std::string type;
  std::string worker;
  std::string peer;
  std::chrono::milliseconds job_timeout{0};
  google::protobuf::RepeatedPtrField<std::string> fetch;
  std::set<std::string> tenants;  // the jobs of these tenants only
  // These jobs are already activated and their timeouts are running, so a slow reader can lose a
  // job to its timeout before it is written.
  std::deque<gateway_protocol::ActivatedJob> pending;
  std::optional<grpc::StatusCode> end;  // EndStreams: end with this code
};

// The gRPC side of the gateway. Every call authenticates first and takes its fault second, so a
// call refused for its token uses up none of the injected faults. Handlers run on several gRPC
// threads and keep no state here beyond the reference to the gateway.
class DevGateway::Service final : public gateway_protocol::Gateway::Service {
 public:
  explicit Service(DevGateway& gw) : gw_(gw) {}

  // Answers a poll: hands out matching jobs at once, or waits up to the request timeout for some
  // to turn up. Jobs are chosen and activated under mu_ and collected into messages, which are
  // written after the lock is released, so a slow caller does not hold up the others.
  grpc::Status ActivateJobs(
      grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest* req,
      grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) override {
    if (auto refused = gw_.Authenticate(ctx, "ActivateJobs")) return *refused;
    const TakenFault fault = gw_.TakeFault("ActivateJobs");
    // Stays -1 in the record when the caller set no deadline, which gRPC reports as the largest
    // time point.
    int64_t call_deadline = -1;
    if (ctx->deadline() != std::chrono::system_clock::time_point::max()) {
      call_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                          ctx->deadline() - std::chrono::system_clock::now())
                          .count();
    }
    // Recorded before the pause and the wait, so the call shows in the records while it is still
    // open. The fault is taken earlier because its code belongs in this record.
    gw_.Record({{"event", "activate"},
                {"type", req->type()},
                {"worker", req->worker()},
                {"timeout", req->timeout()},
                {"maxJobsToActivate", req->maxjobstoactivate()},
                {"fetchVariable", Strings(req->fetchvariable())},
                {"requestTimeout", req->requesttimeout()},
                {"tenantIds", Strings(req->tenantids())},
                {"callDeadlineMs", call_deadline},
                {"peer", ctx->peer()},
                {"status", fault.refuse ? CodeName(*fault.refuse) : "OK"}});
    if (!Pause(ctx, fault.delay)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    if (fault.refuse) return Refusal(*fault.refuse);
    if (req->maxjobstoactivate() < 1) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "Expected to activate jobs with maxJobsToActivate greater than zero");
    }

    auto long_poll = std::chrono::milliseconds(req->requesttimeout());
    // 0 asks for the gateway's default wait. A negative value asks for none: `until` is then
    // already reached, and the loop below looks for jobs once.
    if (long_poll.count() == 0) long_poll = gw_.options_.default_request_timeout;
    if (long_poll.count() < 0) long_poll = std::chrono::milliseconds(0);
    const auto until = Clock::now() + long_poll;

    // The jobs go out in messages of at most max_message_bytes each.
    std::vector<gateway_protocol::ActivateJobsResponse> messages(1);
    std::size_t message_bytes = 0;
    int activated = 0;
    auto job_timeout = std::chrono::milliseconds(req->timeout());
    // A cap of zero means no cap. Otherwise the shorter time wins: 60 s asked for under a cap of 5
    // s gives 5 s.
    if (gw_.options_.max_job_timeout.count() > 0) {
      job_timeout = std::min(job_timeout, gw_.options_.max_job_timeout);
    }
    json::Value keys = json::Value::array();
    const std::set<std::string> tenants = Tenants(req->tenantids());
    {
      std::unique_lock lock(gw_.mu_);
      while (true) {
        auto now = Clock::now();
        // A caller that has gone gets nothing: its jobs would wait for their timeout.
        if (ctx->IsCancelled() || gw_.shutting_down_) break;
        // Expiry comes first, so that jobs whose timeout has passed can be handed out in this same
        // round.
        gw_.ExpireLocked(now);
        // Jobs of a type with an open stream go down the stream.
        gw_.PushLocked(now);
        // Walks the jobs in the order they were added, so the oldest matching one goes first.
        for (auto it = gw_.activatable_.begin(); it != gw_.activatable_.end();) {
          if (activated >= req->maxjobstoactivate()) break;
          const int64_t key = it->second;
          ++it;  // activating removes the job from the index
          Stored& s = gw_.jobs_.at(key);
          // Skipped jobs stay in the index: those of another type or tenant for other callers,
          // those in back-off for a later round.
          if (s.view.draft.type != req->type() || s.available_at > now ||
              tenants.count(s.view.draft.tenantId) == 0) {
            continue;
          }
          gw_.ActivateLocked(key, s, now + job_timeout);
          s.view.worker = req->worker();
          s.view.activations++;
          ++activated;
          gateway_protocol::ActivatedJob one =
              Activated(s.view, req->worker(), job_timeout, req->fetchvariable());
          keys.push_back(key);
          // A repeated field costs its size plus a few bytes of tag and length.
          const std::size_t bytes = one.ByteSizeLong() + 8;
          // With a limit of 1000 and jobs that count 400 each, two fit (800) and the third would
          // make 1200, so it opens a new message. The test for a non-empty message lets a job
          // larger than the limit go out alone instead of leaving an empty message before it.
          if (message_bytes > 0 && message_bytes + bytes > gw_.options_.max_message_bytes) {
            messages.emplace_back();
            message_bytes = 0;
          }
          *messages.back().add_jobs() = std::move(one);
          message_bytes += bytes;
        }
        // One job is enough to answer; the call does not wait to fill up to the maximum.
        if (activated > 0 || now >= until || ctx->IsCancelled() || gw_.shutting_down_) break;
        // Wakes early when jobs are added or failed back. The slice covers what sends no signal,
        // and `until - now` keeps the last wait from overrunning the request timeout.
        gw_.jobs_cv_.wait_for(lock, std::min<Clock::duration>(kSlice, until - now));
      }
      if (activated > 0) {
        // Recorded under the same lock as the activation, so no other change to these jobs can be
        // recorded in between.
        gw_.RecordLocked({{"event", "activated"},
                          {"road", "poll"},
                          {"worker", req->worker()},
                          {"peer", ctx->peer()},
                          {"messages", messages.size()},
                          {"jobs", keys}});
      }
    }
    // Has to come after the block above, because WriteRecords locks mu_ itself.
    gw_.WriteRecords();
    if (activated > 0) {
      for (const auto& message : messages) {
        // A failed write means that the caller is gone. The jobs stay activated and are handed out
        // again after their timeout.
        if (!writer->Write(message)) break;
      }
    }
    return grpc::Status::OK;
  }

  // Registers a JobStream under its type and then serves as its writer. PushLocked, run by
  // whichever thread frees or adds a job, fills `pending`; this loop takes jobs from the front and
  // writes them. The call ends when it is cancelled, a write fails, EndStreams sets a code or the
  // gateway shuts down.
  grpc::Status StreamActivatedJobs(
      grpc::ServerContext* ctx, const gateway_protocol::StreamActivatedJobsRequest* req,
      grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer) override {
    if (auto refused = gw_.Authenticate(ctx, "StreamActivatedJobs")) return *refused;
    const TakenFault fault = gw_.TakeFault("StreamActivatedJobs");
    std::optional<grpc::Status> refusal;
    // This option goes before an injected refusal, but the fault has been taken by then and its
    // count is already reduced.
    if (gw_.options_.streams_unimplemented) {
      refusal = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                             "Method not found: gateway_protocol.Gateway/StreamActivatedJobs");
    } else if (fault.refuse) {
      refusal = Refusal(*fault.refuse);
    }
    json::Value opened{{"event", "stream"},
                       {"type", req->type()},
                       {"worker", req->worker()},
                       {"timeout", req->timeout()},
                       {"fetchVariable", Strings(req->fetchvariable())},
                       {"tenantIds", Strings(req->tenantids())},
                       {"peer", ctx->peer()},
                       {"status", refusal ? CodeName(refusal->error_code()) : "OK"}};
    if (refusal) {
      gw_.Record(std::move(opened));
      return *refusal;
    }
    if (!Pause(ctx, fault.delay)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");

    // Shared between streams_ and this call, because EndStreams may drop the gateway's reference
    // while the loop below is still using the stream.
    auto stream = std::make_shared<JobStream>();
    stream->type = req->type();
    stream->worker = req->worker();
    stream->peer = ctx->peer();
    stream->job_timeout = std::chrono::milliseconds(req->timeout());
    if (gw_.options_.max_job_timeout.count() > 0) {
      stream->job_timeout = std::min(stream->job_timeout, gw_.options_.max_job_timeout);
    }
    stream->fetch = req->fetchvariable();
    stream->tenants = Tenants(req->tenantids());
    {
      // Recorded once it takes jobs, so that a reader of the records knows it can.
      std::lock_guard lock(gw_.mu_);
      gw_.streams_[stream->type].push_back(stream);
      gw_.RecordLocked(std::move(opened));
      // Jobs that were waiting before the stream opened are pushed to it right away.
      gw_.PushLocked(Clock::now());
    }
    gw_.WriteRecords();

    json::Value undelivered = json::Value::array();
    // Holds the job being written. It is reset only after a successful write, so a value left here
    // after the loop is a job that was not delivered.
    std::optional<gateway_protocol::ActivatedJob> next;
    while (true) {
      {
        std::unique_lock lock(gw_.mu_);
        // Jobs that become activatable later (a back-off over, a timeout) are pushed by the
        // streams themselves, each time round.
        while (stream->pending.empty() && !stream->end && !ctx->IsCancelled() &&
               !gw_.shutting_down_) {
          const auto now = Clock::now();
          gw_.ExpireLocked(now);
          gw_.PushLocked(now);
          if (!stream->pending.empty()) break;
          gw_.jobs_cv_.wait_for(lock, kSlice);
        }
        // An end goes before jobs that are still pending; those are listed as undelivered below.
        if (stream->end || ctx->IsCancelled() || gw_.shutting_down_) break;
        next = std::move(stream->pending.front());
        stream->pending.pop_front();
      }
      gw_.WriteRecords();
      // One job at a time, so that an end asked for meanwhile is seen between two of them. The
      // write waits while the reader does not read (flow control).
      if (!writer->Write(*next)) break;
      next.reset();
    }

    {
      std::lock_guard lock(gw_.mu_);
      // After EndStreams the type may have no entry left. The lookup then makes an empty one,
      // nothing is found to remove, and the next statement but one erases it again.
      auto& open = gw_.streams_[stream->type];
      open.erase(std::remove(open.begin(), open.end(), stream), open.end());
      if (open.empty()) gw_.streams_.erase(stream->type);
      // Left activated: handed out again after their job timeout.
      if (next) undelivered.push_back(next->key());
      for (const auto& job : stream->pending) undelivered.push_back(job.key());
      gw_.RecordLocked({{"event", "streamEnd"},
                        {"worker", stream->worker},
                        {"peer", stream->peer},
                        {"undelivered", undelivered}});
    }
    gw_.WriteRecords();
    // Can be read without the lock: the stream is out of streams_ by now, and EndStreams sets the
    // code only on streams it finds there.
    if (stream->end) return grpc::Status(*stream->end, "the job stream was ended");
    return ctx->IsCancelled() ? grpc::Status::CANCELLED : grpc::Status::OK;
  }

  // Completes a job that is activated at this moment; any other key gets NOT_FOUND. A lost answer
  // still completes the job but tells the caller UNAVAILABLE, so a worker that tries again finds
  // the job completed and gets NOT_FOUND. A late answer applies the command first and spends the
  // delay afterwards.
  grpc::Status CompleteJob(grpc::ServerContext* ctx,
                           const gateway_protocol::CompleteJobRequest* req,
                           gateway_protocol::CompleteJobResponse*) override {
    if (auto refused = gw_.Authenticate(ctx, "CompleteJob")) return *refused;
    const TakenFault fault = gw_.TakeFault("CompleteJob");
    if (!fault.late_answer && !Pause(ctx, fault.delay)) {
      return Answer(ctx, "complete", *req, "", grpc::Status::CANCELLED);
    }
    // An injected refusal returns before the job is looked up, so the job stays activated and a
    // retry can succeed.
    if (fault.refuse) return Answer(ctx, "complete", *req, "", Refusal(*fault.refuse));
    // The lambda limits the lock to the lookup, the change and the record; WriteRecords and the
    // late pause have to run without it.
    grpc::Status status = [&] {
      std::lock_guard lock(gw_.mu_);
      // Without this, a job whose timeout has passed but has not been noticed yet could still be
      // completed.
      gw_.ExpireLocked(Clock::now());
      auto it = gw_.jobs_.find(req->jobkey());
      if (it == gw_.jobs_.end() || it->second.view.state != JobState::kActivated) {
        return AnswerLocked(ctx, "complete", *req, "",
                            grpc::Status(grpc::StatusCode::NOT_FOUND,
                                         fmt::format("Expected to complete job with key '{}', but "
                                                     "no such activated job was found",
                                                     req->jobkey())),
                            fault.lose_answer);
      }
      gw_.EndLocked(it->first, it->second, JobState::kCompleted);
      return AnswerLocked(ctx, "complete", *req, it->second.view.worker, grpc::Status::OK,
                          fault.lose_answer);
    }();
    gw_.WriteRecords();
    // The result does not matter here: the command has been applied and recorded, so a cancelled
    // pause changes nothing.
    if (fault.late_answer) Pause(ctx, fault.delay);
    return fault.lose_answer ? LostAnswer() : status;
  }

  // Takes the same steps as CompleteJob, with the same faults, but the job's next state depends on
  // the retries in the request: above zero it can be activated again, at zero or below it has
  // failed for good.
  grpc::Status FailJob(grpc::ServerContext* ctx, const gateway_protocol::FailJobRequest* req,
                       gateway_protocol::FailJobResponse*) override {
    if (auto refused = gw_.Authenticate(ctx, "FailJob")) return *refused;
    const TakenFault fault = gw_.TakeFault("FailJob");
    if (!fault.late_answer && !Pause(ctx, fault.delay)) {
      return Answer(ctx, "fail", *req, "", grpc::Status::CANCELLED);
    }
    if (fault.refuse) return Answer(ctx, "fail", *req, "", Refusal(*fault.refuse));
    grpc::Status status = [&] {
      std::lock_guard lock(gw_.mu_);
      auto now = Clock::now();
      gw_.ExpireLocked(now);
      auto it = gw_.jobs_.find(req->jobkey());
      if (it == gw_.jobs_.end() || it->second.view.state != JobState::kActivated) {
        return AnswerLocked(ctx, "fail", *req, "",
                            grpc::Status(grpc::StatusCode::NOT_FOUND,
                                         fmt::format("Expected to fail job with key '{}', but no "
                                                     "such activated job was found",
                                                     req->jobkey())),
                            fault.lose_answer);
      }
      Stored& s = it->second;
      // The worker's number replaces the stored one; the gateway does not count down itself.
      s.view.retries = req->retries();
      if (req->retries() > 0) {
        // A back-off of 500 keeps the job from polls and streams for half a second; a negative one
        // counts as 0. The job is back in the index meanwhile, and the readers of the index check
        // this time.
        s.available_at = now + std::chrono::milliseconds(std::max<int64_t>(0, req->retrybackoff()));
        gw_.MakeActivatableLocked(it->first, s);
        // Open streams get the first chance at the job, before waiting polls are woken.
        gw_.PushLocked(now);
        gw_.jobs_cv_.notify_all();
      } else {
        gw_.EndLocked(it->first, s, JobState::kFailed);
      }
      return AnswerLocked(ctx, "fail", *req, s.view.worker, grpc::Status::OK, fault.lose_answer);
    }();
    gw_.WriteRecords();
    if (fault.late_answer) Pause(ctx, fault.delay);
    return fault.lose_answer ? LostAnswer() : status;
  }

  grpc::Status Topology(grpc::ServerContext* ctx, const gateway_protocol::TopologyRequest*,
                        gateway_protocol::TopologyResponse* resp) override {
    if (auto refused = gw_.Authenticate(ctx, "Topology")) return *refused;
    const TakenFault fault = gw_.TakeFault("Topology");
    // The delay is spent before the refusal, so a fault with both makes the caller wait and then
    // fail.
    if (!Pause(ctx, fault.delay)) return grpc::Status::CANCELLED;
    if (fault.refuse) return Refusal(*fault.refuse);
    resp->set_clustersize(1);
    resp->set_partitionscount(1);
    resp->set_replicationfactor(1);
    resp->set_gatewayversion("devgateway");
    // One broker leading the one partition, as a single-node engine answers.
    gateway_protocol::BrokerInfo* broker = resp->add_brokers();
    broker->set_nodeid(0);
    broker->set_host("127.0.0.1");
    broker->set_port(26501);
    broker->set_version("devgateway");
    gateway_protocol::Partition* partition = broker->add_partitions();
    partition->set_partitionid(1);
    partition->set_role(gateway_protocol::Partition::LEADER);
    partition->set_health(gateway_protocol::Partition::HEALTHY);
    return grpc::Status::OK;
  }

 private:
  // Sleeps `delay` unless the call is cancelled or the server stops; false when it was.
  bool Pause(grpc::ServerContext* ctx, std::chrono::milliseconds delay) {
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) {
      if (ctx->IsCancelled()) return false;
      {
        std::lock_guard lock(gw_.mu_);
        if (gw_.shutting_down_) return false;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - Clock::now()));
    }
    return true;
  }

  // One overload for each command, so that the Answer templates can record either with its own
  // fields.
  static json::Value Describe(const char* event, const gateway_protocol::CompleteJobRequest& req) {
    return {{"event", event}, {"jobKey", req.jobkey()}, {"variables", req.variables()}};
  }
  static json::Value Describe(const char* event, const gateway_protocol::FailJobRequest& req) {
    return {{"event", event},
            {"jobKey", req.jobkey()},
            {"retries", req.retries()},
            {"errorMessage", req.errormessage()},
            {"retryBackOff", req.retrybackoff()},
            {"variables", req.variables()}};
  }

  static grpc::Status Refusal(grpc::StatusCode code) {
    return grpc::Status(code, code == grpc::StatusCode::UNAVAILABLE ? "injected unavailability"
                                                                    : "injected refusal");
  }
  static grpc::Status LostAnswer() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected lost answer");
  }

  // For answers given without touching a job. Takes mu_ itself, so code that already holds it has
  // to use AnswerLocked.
  template <typename Request>
  grpc::Status Answer(grpc::ServerContext* ctx, const char* event, const Request& req,
                      const std::string& worker, grpc::Status status) {
    grpc::Status answer = [&] {
      std::lock_guard lock(gw_.mu_);
      return AnswerLocked(ctx, event, req, worker, std::move(status));
    }();
    gw_.WriteRecords();
    return answer;
  }
  // Records the call with the status it had; `answer_lost` marks a command whose answer the
  // caller will not see.
  template <typename Request>
  grpc::Status AnswerLocked(grpc::ServerContext* ctx, const char* event, const Request& req,
                            const std::string& worker, grpc::Status status,
                            bool answer_lost = false) {
    json::Value record = Describe(event, req);
    // Empty when the command was cancelled, refused or matched no activated job.
    record["worker"] = worker;
    record["peer"] = ctx->peer();
    record["status"] = CodeName(status.error_code());
    if (!status.ok()) record["error"] = status.error_message();
    if (answer_lost) record["answerLost"] = true;
    gw_.RecordLocked(std::move(record));
    return status;
  }

  DevGateway& gw_;
};

// A first key above zero makes the keys predictable; otherwise they start from the clock.
// next_key_ reads options_, so options_ has to be declared before it in the class.
DevGateway::DevGateway(Options options)
    : options_(std::move(options)),
      next_key_(options_.first_key > 0 ? options_.first_key : FirstKey()) {}

// Stopping comes first, since running calls use this object and may still add records, which the
// last write then hands to the sink.
DevGateway::~DevGateway() {
  Stop();
  WriteRecords();
}

// Starts listening and remembers where. An empty address means the host and port of the last time,
// so a gateway can be stopped and started again at the same place with its jobs and records
// intact.
Status DevGateway::Serve(const std::string& address) {
  std::string target = address;
  {
    std::lock_guard lock(mu_);
    if (server_) return Errorf("already serving on {}:{}", host_, port_);
    if (target.empty()) target = fmt::format("{}:{}", host_, port_);
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!options_.tls_certificate_file.empty()) {
    auto chain = ReadFile(options_.tls_certificate_file);
    if (!chain.ok()) return chain.error();
    auto key = ReadFile(options_.tls_key_file);
    if (!key.ok()) return key.error();
    grpc::SslServerCredentialsOptions tls;
    // The pair takes the private key first and the certificate chain second.
    tls.pem_key_cert_pairs.push_back({*key, *chain});
    credentials = grpc::SslServerCredentials(tls);
  }
  auto service = std::make_unique<Service>(*this);
  int selected = 0;
  grpc::ServerBuilder builder;
  // gRPC binds with SO_REUSEPORT unless told otherwise: two stand-ins (of tests run side by side)
  // could then share a port, and a worker would reach the wrong one.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(target, credentials, &selected);
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  // gRPC reports the bound port through `selected`, which stays 0 when binding fails; a server
  // object alone does not prove that the port was taken.
  if (!server || selected == 0) return Errorf("cannot listen on {}", target);
  std::lock_guard lock(mu_);
  // Cutting at the last colon keeps an IPv6 host whole: "[::]:8080" gives "[::]".
  if (auto colon = target.rfind(':'); colon != std::string::npos) host_ = target.substr(0, colon);
  if (host_.empty() || host_ == "0.0.0.0" || host_ == "[::]") host_ = "127.0.0.1";
  port_ = selected;
  service_ = std::move(service);
  server_ = std::move(server);
  return Status::Ok();
}

// Does nothing when no server is running, so it can be called again, as the destructor does. The
// server is moved out under the lock but shut down without it, because the calls that are ending
// need mu_ to finish.
void DevGateway::Stop() {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<Service> service;
  {
    std::lock_guard lock(mu_);
    if (!server_) return;
    // Waiting polls, streams and pauses check this flag and return by themselves, within about one
    // slice.
    shutting_down_ = true;
    jobs_cv_.notify_all();
    server = std::move(server_);
    service = std::move(service_);
  }
  // Calls still open after 200 ms are cancelled by gRPC, and Wait returns once the handlers are
  // done.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server->Wait();
  // The server has to go before the service it calls. Left to the end of the function, the locals
  // would be destroyed the other way round, as `service` is declared last.
  server.reset();
  std::lock_guard lock(mu_);
  // Cleared so that a later Serve does not meet handlers that give up at once.
  shutting_down_ = false;
}

bool DevGateway::serving() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::string DevGateway::address() const {
  std::lock_guard lock(mu_);
  return fmt::format("{}:{}", host_, port_);
}

int DevGateway::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

// Stores the jobs, gives keys to those that lack a usable one and offers them to streams, then to
// polls. Returns the keys in the order of the jobs, which may differ from the ones asked for.
std::vector<int64_t> DevGateway::AddJobs(std::vector<JobDraft> jobs) {
  std::vector<int64_t> keys;
  std::unique_lock lock(mu_);
  for (auto& draft : jobs) {
    // A key that is already in use is replaced, not refused, so an existing job is never
    // overwritten.
    if (draft.key == 0 || jobs_.count(draft.key)) draft.key = next_key_;
    if (draft.tenantId.empty()) draft.tenantId = kDefaultTenant;
    // Keeps next_key_ above all keys in use. From 100, a job without a key gets 100 and leaves
    // 101; one that asks for 500 gets it and leaves 501; a second one asking for 500 gets 501.
    next_key_ = std::max(next_key_, draft.key) + 1;
    Stored s;
    s.view.retries = draft.retries;
    s.view.draft = std::move(draft);
    // order_ only grows, so its size is a number no other job has. The job keeps it for life.
    s.seq = order_.size();
    // Read from the stored view, because `draft` has been moved from.
    const int64_t key = s.view.draft.key;
    RecordLocked({{"event", "add"}, {"jobKey", key}, {"type", s.view.draft.type}});
    activatable_.emplace(s.seq, key);
    jobs_.emplace(key, std::move(s));
    order_.push_back(key);
    keys.push_back(key);
  }
  PushLocked(Clock::now());
  jobs_cv_.notify_all();
  lock.unlock();
  WriteRecords();
  return keys;
}

// Asks the open streams to end and does not wait for them; each call sees the code before its next
// job and returns it. A call in the middle of a write finishes that write first.
void DevGateway::EndStreams(grpc::StatusCode code) {
  std::lock_guard lock(mu_);
  for (auto& [type, open] : streams_) {
    for (auto& stream : open) stream->end = code;
  }
  // No job is pushed to a stream that ends.
  streams_.clear();
  jobs_cv_.notify_all();
}

void DevGateway::SetFault(const std::string& method, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[method] = fault;
}

// Uses up one call's worth of the method's fault. Refusals go first, then lost answers, then late
// ones, at most one per call: with 2 refusals and 1 lost answer, calls 1 and 2 are refused, call 3
// loses its answer and call 4 goes through. The delay has no count and applies to every call until
// SetFault replaces it.
DevGateway::TakenFault DevGateway::TakeFault(const std::string& method) {
  std::lock_guard lock(mu_);
  TakenFault taken;
  auto it = faults_.find(method);
  if (it == faults_.end()) return taken;
  Fault& f = it->second;
  taken.delay = f.delay;
  if (f.unavailable > 0) {
    f.unavailable--;
    taken.refuse = f.code;
  } else if (f.lose_answers > 0) {
    f.lose_answers--;
    taken.lose_answer = true;
  } else if (f.late_answers > 0) {
    f.late_answers--;
    taken.late_answer = true;
  }
  return taken;
}

// Returns nothing when the call may go on, or the status to refuse it with. Without a token key
// configured, calls are neither checked nor counted.
std::optional<grpc::Status> DevGateway::Authenticate(grpc::ServerContext* ctx, const char* method) {
  if (options_.token_key.empty()) return std::nullopt;
  constexpr std::string_view kBearer = "Bearer ";
  const auto& metadata = ctx->client_metadata();
  auto it = metadata.find("authorization");
  std::string why;
  if (it == metadata.end()) {
    why = "no access token";
  } else {
    // gRPC's metadata value is a view that need not end in a zero byte, so it is copied by its
    // length.
    const std::string value(it->second.data(), it->second.size());
    // True unless the value begins with the prefix, capital B and space included.
    if (value.rfind(kBearer, 0) != 0) {
      why = "not a bearer token";
    } else {
      const std::string token = value.substr(kBearer.size());
      auto claims = devauth::Verify(options_.token_key, token, NowMillis());
      if (claims.ok()) {
        std::lock_guard lock(mu_);
        ++calls_by_token_[token];
        return std::nullopt;
      }
      why = claims.error().message();
    }
  }
  {
    std::lock_guard lock(mu_);
    // The lock ends with this block because Record below takes it again.
    ++unauthenticated_;
  }
  Record(
      {{"event", "unauthenticated"}, {"method", method}, {"reason", why}, {"peer", ctx->peer()}});
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "access token: " + why);
}

json::Value DevGateway::TokenCalls() const {
  std::lock_guard lock(mu_);
  json::Value tokens = json::Value::object();
  for (const auto& [token, calls] : calls_by_token_) tokens[token] = calls;
  return json::Value{{"tokens", tokens}, {"refused", unauthenticated_}};
}

// Returns jobs whose timeout has passed to the index of activatable ones. There is no timer: it
// happens when a call, a waiting poll or stream, or a reader such as Jobs() comes by.
void DevGateway::ExpireLocked(Clock::time_point now) {
  bool expired = false;
  // activated_ is sorted by deadline, so the first job still in time ends the search.
  // MakeActivatableLocked erases the front entry, which moves the loop on.
  while (!activated_.empty() && activated_.begin()->first <= now) {
    const int64_t key = activated_.begin()->second;
    Stored& s = jobs_.at(key);
    MakeActivatableLocked(key, s);
    // Recorded before the push below, which may hand the job to a stream and replace the worker's
    // name.
    RecordLocked({{"event", "timeout"}, {"jobKey", key}, {"worker", s.view.worker}});
    expired = true;
  }
  if (expired) PushLocked(now);
}

// Activates every job that an open stream can take and queues it on that stream; the stream's own
// call writes it later. Jobs without a matching stream stay in the index for polls.
void DevGateway::PushLocked(Clock::time_point now) {
  if (streams_.empty()) return;
  bool pushed = false;
  for (auto it = activatable_.begin(); it != activatable_.end();) {
    const int64_t key = it->second;
    ++it;  // activating removes the job from the index
    Stored& s = jobs_.at(key);
    if (s.available_at > now) continue;
    auto open = streams_.find(s.view.draft.type);
    if (open == streams_.end() || open->second.empty()) continue;
    // The streams of the type take their turns; one that does not name the job's tenant is
    // passed over.
    JobStream* taker = nullptr;
    std::size_t& turn = stream_turn_[open->first];
    // Tries each stream of the type at most once. The turn is kept between calls and also moves
    // past streams that do not match: with two matching streams and a turn of 0, the first job
    // goes to stream 0, the second to stream 1 and the third to stream 0 again.
    for (std::size_t tried = 0; tried < open->second.size() && !taker; ++tried) {
      JobStream& candidate = *open->second[turn++ % open->second.size()];
      if (candidate.tenants.count(s.view.draft.tenantId) > 0) taker = &candidate;
    }
    if (!taker) continue;
    JobStream& stream = *taker;
    ActivateLocked(key, s, now + stream.job_timeout);
    s.view.worker = stream.worker;
    s.view.activations++;
    // The message is built now, so its deadline counts from the push and not from the moment it is
    // written.
    stream.pending.push_back(Activated(s.view, stream.worker, stream.job_timeout, stream.fetch));
    RecordLocked({{"event", "activated"},
                  {"road", "stream"},
                  {"worker", stream.worker},
                  {"peer", stream.peer},
                  {"messages", 1},
                  {"jobs", json::Value::array({key})}});
    pushed = true;
  }
  // Wakes the stream calls that wait for `pending` to fill.
  if (pushed) jobs_cv_.notify_all();
}

void DevGateway::MakeActivatableLocked(int64_t key, Stored& s) {
  // Has to run while the state and deadline are still the old ones, since together they find the
  // entry to erase.
  if (s.view.state == JobState::kActivated) activated_.erase({s.deadline, key});
  s.view.state = JobState::kActivatable;
  // Filed under its old number, so a job that failed or timed out goes ahead of jobs added after
  // it.
  activatable_.emplace(s.seq, key);
}

// Erases the job's entry from activatable_, so a loop over that index has to step past the entry
// before calling this.
void DevGateway::ActivateLocked(int64_t key, Stored& s, Clock::time_point deadline) {
  activatable_.erase(s.seq);
  s.view.state = JobState::kActivated;
  s.deadline = deadline;
  activated_.emplace(deadline, key);
}

// Takes the job out of whichever index holds it. The entry in jobs_ stays, so the job is still
// listed with its final state and its key is not given out again.
void DevGateway::EndLocked(int64_t key, Stored& s, JobState state) {
  if (s.view.state == JobState::kActivated) activated_.erase({s.deadline, key});
  if (s.view.state == JobState::kActivatable) activatable_.erase(s.seq);
  s.view.state = state;
}

// For callers that do not hold mu_; both steps below take it themselves.
void DevGateway::Record(json::Value record) {
  {
    std::lock_guard lock(mu_);
    RecordLocked(std::move(record));
  }
  WriteRecords();
}

void DevGateway::RecordLocked(json::Value record) {
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The same moment in two units: 1234567 microseconds give a "time" of 1234 and a "timeUs" of
  // 1234567.
  record["time"] = micros / 1000;
  // Pick-up latencies of pushed jobs are fractions of a millisecond.
  record["timeUs"] = micros;
  // Comes before the line that moves the record into records_. The sink gets a copy when the
  // record is also kept, and the record itself when not.
  if (options_.record_sink) outbox_.push_back(options_.keep_records ? record : std::move(record));
  if (options_.keep_records) records_.push_back(std::move(record));
  records_cv_.notify_all();
}

// When this returns, the records queued before the call have reached the sink, through this thread
// or an earlier writer it waited for. Locks go sink_mu_ first, then mu_, so it must not be called
// with mu_ held. The sink runs with sink_mu_ held, so it must not call methods that write records,
// such as Jobs().
void DevGateway::WriteRecords() {
  if (!options_.record_sink) return;
  // One writer at a time keeps the order; the batch is taken under the lock of the jobs and
  // written outside it.
  std::lock_guard sink_lock(sink_mu_);
  std::vector<json::Value> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(outbox_);
  }
  for (const auto& r : batch) options_.record_sink(r);
}

// Lists the jobs in the order they were added, ended ones included. Expires timeouts first so that
// the states are current, which can push jobs to streams and add records.
std::vector<JobView> DevGateway::Jobs() {
  std::vector<JobView> out;
  {
    std::lock_guard lock(mu_);
    ExpireLocked(Clock::now());
    for (int64_t key : order_) out.push_back(jobs_.at(key).view);
  }
  WriteRecords();
  return out;
}

std::optional<JobView> DevGateway::Job(int64_t key) {
  std::optional<JobView> view;
  {
    std::lock_guard lock(mu_);
    ExpireLocked(Clock::now());
    auto it = jobs_.find(key);
    if (it != jobs_.end()) view = it->second.view;
  }
  WriteRecords();
  return view;
}

std::vector<json::Value> DevGateway::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// A record without an "event" counts as having an empty one.
std::vector<json::Value> DevGateway::Records(const std::string& event) const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  for (const auto& r : records_) {
    if (r.value("event", "") == event) out.push_back(r);
  }
  return out;
}

// Checks the records at once and again after each new one; false means that the condition still
// did not hold when the time ran out. `pred` runs with mu_ held, so it must not call the gateway.
// It sees only kept records, so keep_records has to be on. Waiting here does not expire jobs, so a
// "timeout" record needs some other call to bring it about.
bool DevGateway::WaitRecords(const std::function<bool(const std::vector<json::Value>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return records_cv_.wait_for(lock, timeout, [&] { return pred(records_); });
}

}  // namespace devgateway
