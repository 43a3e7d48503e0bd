#pragma once
// The node handler record: what every job of this service needs beyond its own data (storage
// clients, the message broker, the platform API client), the job worker that feeds it, and the
// per-job entry point that runs the flow job lifecycle around the node handler.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/api/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/cache/table.h"
#include "platform/config/sections.h"
#include "platform/flow/flow.h"
#include "platform/flow/job_client.h"
#include "platform/json/json.h"
#include "platform/mq/mq.h"
#include "velmora/model/velmora.h"

namespace velmora::bll {

// The job type this service's worker subscribes to.
inline constexpr const char* kJobType = "updateExTableRecord";
// Every job is handled under a context with this deadline, counted from when it is taken up.
inline constexpr std::chrono::seconds kJobDeadline{60};

// The work of the node handler for one job, as the job function calls it: the job's context
// (60-second deadline), the job, the project id and the resolved settings → the result object.
using JobUpdate = std::function<platform::Result<platform::json::Value>(
    const platform::Context& ctx, const platform::flow::Job& job, const std::string& project_id,
    const platform::json::Value& settings)>;

class Velmora : public std::enable_shared_from_this<Velmora> {
 public:
  Velmora(std::shared_ptr<model::Velmora> model, std::shared_ptr<platform::mq::MQ> mq,
          std::shared_ptr<platform::api::Client> api);

  std::shared_ptr<model::Velmora> VelmoraModel;
  std::shared_ptr<platform::mq::MQ> Mq;  // held for the node; nothing here publishes or consumes
  std::shared_ptr<platform::api::Client> APIClient;

  // The applied-once record (in RedisDB, one key per job under the section's prefix, by default
  // "<job type>/applied/"), the retry back-off of failures caused by a passing fault and the
  // gateway's message limit, from the workflow section; the time a job's writes are given
  // (FlowOptions::write_time), from the API client's request time-out.
  void UseFaultSettings(const platform::config::Zeebe& section);
  std::shared_ptr<platform::flow::AppliedRecord> applied;
  platform::flow::FlowOptions flow_options;

  // The job stream beside the polling (zeebe.streamEnabled, zeebe.streamTimeout), the jobs
  // handled and held at once (zeebe.concurrency, zeebe.maxJobsActive) and the tenants named
  // (zeebe.tenantIds), from the workflow section as the workflow client took it (the environment
  // applied, flow::Zeebe::settings); every other setting of the worker stays the platform's
  // default. The section's values are checked when the configuration is loaded.
  void UseWorkerSettings(const platform::config::Zeebe& section);
  platform::flow::WorkerOptions worker_options;

  // Resolves the templates of each job's settings; ConvertVariable unless replaced.
  platform::flow::Resolver resolver;
  // What the node handler does for each job: UpdateRecords unless set (tests that need jobs of a
  // given length set it).
  JobUpdate update_override;
  // Makes each job's reader of table definitions: platform::cache::table::JobReader over RedisDB
  // and DB unless set (a reader that changes nothing, for a job that is only explained).
  std::function<platform::cache::table::Reader()> table_reader;

  // Opens the job worker for "updateExTableRecord" on VelmoraModel->ZBClient with handleJob as the
  // job function. Does not block; the worker runs until it or the workflow client is closed.
  std::shared_ptr<platform::flow::JobWorker> JobHandler();

  // The job function: a fresh context with a 60-second deadline (earlier when the job's activation
  // ends sooner, flow::JobContext), the two diagnostic lines
  // "handleJob: ..." and "job: ..." (written at debug level only), then Flow with the node
  // handler.
  void handleJob(platform::flow::JobClient& client, const platform::flow::Job& job);
  // handleJob's work under a context made by the caller (flow::JobContext, with whatever the
  // caller attached to it).
  void HandleJob(const platform::Context& ctx, platform::flow::JobClient& client,
                 const platform::flow::Job& job);

  // The node handler of this service: project id and resolved settings → result object.
  platform::Result<platform::json::Value> UpdateRecords(const platform::Context& ctx,
                                                        const platform::flow::Job& job,
                                                        const std::string& project_id,
                                                        const platform::json::Value& settings);
};

}  // namespace velmora::bll
