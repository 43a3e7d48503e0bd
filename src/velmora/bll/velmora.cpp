#include "velmora/bll/velmora.h"

#include "platform/log/log.h"
#include "platform/template/template.h"
#include "velmora/bll/handler.h"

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
      resolver(platform::templates::ConvertVariable) {}

std::shared_ptr<flow::JobWorker> Velmora::JobHandler() {
  flow::WorkerOptions options;
  options.type = flow::kJobType;
  return VelmoraModel->ZBClient->NewJobWorker(
      options, [self = shared_from_this()](flow::JobClient& client, const flow::Job& job) {
        self->handleJob(client, job);
      });
}

void Velmora::handleJob(flow::JobClient& client, const flow::Job& job) {
  // Not derived from any other context: a job's time is its own.
  Context ctx = Context::Background().WithTimeout(flow::kJobDeadline);
  platform::log::Plainf("handleJob: {} \n", client.Describe());
  platform::log::Plainf("job: {} \n", flow::Describe(job));
  flow::Handler node = [this, &ctx, &job](const std::string& project_id,
                                          const json::Value& settings) -> Result<json::Value> {
    if (handler) return handler(ctx, job, project_id, settings);
    return Handle(ctx, job, project_id, settings);
  };
  flow::Flow(ctx, client, job, APIClient.get(), resolver, node);
}

Result<json::Value> Velmora::Handle(const Context& ctx, const flow::Job& job,
                                    const std::string& project_id, const json::Value& settings) {
  HandlerDeps deps;
  deps.api = APIClient.get();
  deps.read_table = CachedTableReader(VelmoraModel->RedisDB, VelmoraModel->DB);
  return HandleUpdate(ctx, deps, project_id, settings, job.BpmnProcessId);
}

}  // namespace velmora::bll
