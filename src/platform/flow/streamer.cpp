/*
 * Runs one blocking loop that opens a job stream, feeds what arrives into the shared queue and
 * decides from the way each stream ends whether to reopen at once, after a pause, or not at all.
 * The loop's thread writes the stream's state under mu_, and other threads read it through on()
 * and down(). Stop() cancels the current call through the context that the track callback
 * registers. A streamed job takes an admission slot before it is queued, and gives it back if the
 * queue refuses it.
 */
#include "platform/flow/streamer.h"

#include "platform/flow/poller.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::flow {
namespace {

// A stream opened again counts as up once it has stayed open this long (or brought a job): a
// gateway that refuses streams refuses at once.
constexpr auto kStreamSettled = std::chrono::seconds(1);

}  // namespace

Streamer::Streamer(Client& client, const WorkerOptions& options, Admission& admission,
                   JobQueue& queue)
    : client_(client), options_(options), admission_(admission), queue_(queue) {}

bool Streamer::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// The flag and the cancel share one critical section: either the call is already registered and is
// cancelled here, or track sees stopped_ and refuses it.
void Streamer::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (call_) call_->TryCancel();
}

bool Streamer::on() const {
  std::lock_guard lock(mu_);
  return !off_;
}

std::string Streamer::down() const {
  std::lock_guard lock(mu_);
  if (opened_at_ == std::chrono::steady_clock::time_point{}) return "no stream has been opened yet";
  // An old failure outlives the reopening: with a stream reopened at 5 s, it is reported until a
  // job arrives or the clock reaches 6 s. Between streams call_ is null, so it is reported then
  // too.
  if (failure_.empty()) return "";
  // Down between a failure and the next stream's proof that it works.
  const bool settled =
      call_ && (received_ || std::chrono::steady_clock::now() - opened_at_ >= kStreamSettled);
  return settled ? "" : failure_;
}

void Streamer::Run() {
  const metrics::Instruments& m = metrics::Global();
  gateway_protocol::StreamActivatedJobsRequest request;
  request.set_type(options_.type);
  request.set_worker(options_.name);
  request.set_timeout(options_.job_timeout.count());
  for (const auto& name : options_.fetch_variables) request.add_fetchvariable(name);
  for (const auto& tenant : options_.tenant_ids) request.add_tenantids(tenant);

  // Stop cancels the stream; none is opened once the worker stops.
  auto track = [this](grpc::ClientContext* call) {
    std::lock_guard lock(mu_);
    // A null call only clears the pointer, so it is accepted even after a stop.
    if (call && stopped_) return false;
    call_ = call;
    if (call) {
      received_ = false;
      opened_at_ = std::chrono::steady_clock::now();
    }
    return true;
  };
  auto take = [this](Job job) {
    Received(job, metrics::Road::kStream);
    if (!admission_.TakeStreamed()) return false;
    {
      std::lock_guard lock(mu_);
      received_ = true;
    }
    if (!queue_.Push(std::move(job))) admission_.Release();
    return true;
  };
  for (bool first = true; !stopped(); first = false) {
    if (!first) m.worker_stream_reconnects.Inc();
    const auto opened = std::chrono::steady_clock::now();
    const auto deadline = options_.stream_timeout.count() > 0
                              ? std::chrono::system_clock::now() + options_.stream_timeout
                              : std::chrono::system_clock::time_point::max();
    grpc::StatusCode code = grpc::StatusCode::OK;
    Status status = client_.StreamJobs(
        deadline, request, [this] { return admission_.WaitStreamRoom(); }, take, track, &code);
    // A stop cancels the call, so this test comes before the status is taken for a failure.
    if (stopped()) break;
    if (code == grpc::StatusCode::UNIMPLEMENTED) {
      {
        std::lock_guard lock(mu_);
        off_ = true;
      }
      log::WithContext(Context::Background())
          .Warnf(
              "the gateway {} does not stream jobs ({}): streaming is off until the service "
              "restarts, jobs of type {} are polled",
              client_.address(), status.message(), options_.type);
      return;
    }
    // The lifetime set for the stream is over: open the next one at once.
    if (code == grpc::StatusCode::DEADLINE_EXCEEDED && options_.stream_timeout.count() > 0 &&
        std::chrono::system_clock::now() >= deadline) {
      // The code alone is not enough: a DEADLINE_EXCEEDED that comes before the local deadline
      // takes the back-off path below.
      backoff_base_ = std::chrono::milliseconds(0);
      std::lock_guard lock(mu_);
      failure_.clear();
      continue;
    }
    std::string failure = status.ok()                ? "the gateway ended the stream"
                          : status.message().empty() ? "the stream failed"
                                                     : status.message();
    {
      std::lock_guard lock(mu_);
      // A stream that proved itself starts the back-off afresh from the poll interval; only
      // streams that end early, one after another, keep doubling it.
      if (received_ || std::chrono::steady_clock::now() - opened >= kStreamSettled) {
        backoff_base_ = std::chrono::milliseconds(0);
      }
      failure_ = failure;
    }
    const auto pause = NextBackoff(backoff_base_, options_);
    log::WithContext(Context::Background())
        .Warnf("the job stream of type {} for worker {} ended, reopening in {} ms: {}",
               options_.type, options_.name, pause.count(), failure);
    if (!admission_.WaitStream(pause)) break;
  }
}

}  // namespace platform::flow
