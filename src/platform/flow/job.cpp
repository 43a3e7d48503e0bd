/*
 * Renders a job as one line of text for diagnostics, leaving the job unchanged. Placeholders are
 * filled by position, so names and arguments must keep the same order; doubled braces print as
 * single ones.
 */
#include "platform/flow/job.h"

#include <fmt/format.h>

namespace platform::flow {

std::string Describe(const Job& job) {
  return fmt::format(
      "{{Key:{} Type:{} ProcessInstanceKey:{} BpmnProcessId:{} ProcessDefinitionVersion:{} "
      "ProcessDefinitionKey:{} ElementId:{} ElementInstanceKey:{} CustomHeaders:{} Worker:{} "
      "Retries:{} Deadline:{} Variables:{} TenantId:{}}}",
      job.Key, job.Type, job.ProcessInstanceKey, job.BpmnProcessId, job.ProcessDefinitionVersion,
      job.ProcessDefinitionKey, job.ElementId, job.ElementInstanceKey, job.CustomHeaders,
      job.Worker, job.Retries, job.Deadline, job.Variables, job.TenantId);
}

}  // namespace platform::flow
