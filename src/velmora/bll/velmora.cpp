#include "velmora/bll/velmora.h"

#include "platform/cache/table.h"
#include "platform/flow/worker.h"
#include "platform/flow/zeebe.h"
#include "platform/log/log.h"
#include "platform/template/template.h"
#include "velmora/bll/handler.h"
#include "velmora/bll/selection.h"

namespace velmora::bll {

using platform::Context;
using platform::Result;
namespace flow = platform::flow;
namespace json = platform::json;

Velmora::Velmora(std::shared_ptr<model::Velmora> model, std::shared_ptr<platform::mq::MQ> mq,
                 std::shared_ptr<platform::api::Client> api)
    : VelmoraModel(std::move(model)),
      Mq(std::move(mq)),
      APIClient(std::move(api)),
      resolver([](const Context& ctx, platform::api::Client* api, const json::Value& settings,
                  const json::Value& variables) {
        // Values inside the query must not bring operators, nor expressions field references,
        // and the query's code takes no placeholder; the query itself, and every other place
        // (update values included), takes what its placeholder yields.
        return platform::templates::ConvertVariable(
            ctx, api, settings, platform::templates::Variables(variables), QueryPlacement);
      }) {}

void Velmora::UseFaultSettings(const platform::config::Zeebe& section) {
  const std::string prefix = section.AppliedRecordPrefix.empty()
                                 ? std::string(kJobType) + "/applied/"
                                 : section.AppliedRecordPrefix;
  applied = flow::NewRedisAppliedRecord(VelmoraModel->RedisDB, prefix,
                                        std::chrono::seconds(section.AppliedRecordTtl));
  flow_options.applied = applied.get();
  flow_options.transient_backoff = std::chrono::seconds(section.RetryBackoff);
  flow_options.max_message_bytes = static_cast<std::size_t>(section.MaxMessageBytes);
  flow_options.job_time = kJobDeadline;
  // A write is given the time the API client gives a request.
  if (APIClient) flow_options.write_time = std::chrono::seconds(APIClient->config().Timeout);
}

void Velmora::UseWorkerSettings(const platform::config::Zeebe& section) {
  worker_options.stream = section.StreamEnabled;
  worker_options.stream_timeout = std::chrono::milliseconds(section.StreamTimeout);
  worker_options.concurrency = static_cast<int>(section.Concurrency);
  worker_options.max_jobs_active = static_cast<int>(section.MaxJobsActive);
  worker_options.tenant_ids = section.TenantIds;
}

std::shared_ptr<flow::JobWorker> Velmora::JobHandler() {
  flow::WorkerOptions options = worker_options;
  options.type = kJobType;
  return VelmoraModel->ZBClient->NewJobWorker(
      options, [self = shared_from_this()](flow::JobClient& client, const flow::Job& job) {
        self->handleJob(client, job);
      });
}

void Velmora::handleJob(flow::JobClient& client, const flow::Job& job) {
  // Not derived from any other context: a job's time is its own, and ends before its activation
  // does.
  HandleJob(flow::JobContext(job, flow_options), client, job);
}

void Velmora::HandleJob(const Context& ctx, flow::JobClient& client, const flow::Job& job) {
  // The job's description carries all its variables: only for operators who asked for debug lines.
  if (platform::log::DiagnosticsEnabled()) {
    platform::log::Diagnosticf("handleJob: {} \n", client.Describe());
    platform::log::Diagnosticf("job: {} \n", flow::Describe(job));
  }
  flow::Handler node = [this, &ctx, &job](const std::string& project_id,
                                          const json::Value& settings) -> Result<json::Value> {
    if (update_override) return update_override(ctx, job, project_id, settings);
    return UpdateRecords(ctx, job, project_id, settings);
  };
  flow::Flow(ctx, client, job, APIClient.get(), resolver, node, flow_options);
}

Result<json::Value> Velmora::UpdateRecords(const Context& ctx, const flow::Job& job,
                                           const std::string& project_id,
                                           const json::Value& settings) {
  UpdateDeps deps;
  deps.api = APIClient.get();
  deps.read_table =
      table_reader ? table_reader()
                   : platform::cache::table::JobReader(VelmoraModel->RedisDB, VelmoraModel->DB);
  deps.check_result = [this, &job](const json::Value& result) {
    return flow::CheckCompletionSize(job, result, flow_options);
  };
  return UpdateTableRecords(ctx, deps, project_id, settings, job.BpmnProcessId);
}

}  // namespace velmora::bll
