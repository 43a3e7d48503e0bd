#pragma once
// The node handler of "updateExTableRecord": settings → column map → selection filter → update
// document → platform write → result.

#include <string>
#include <string_view>

#include "platform/api/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/mongo/client.h"
#include "platform/redis/client.h"
#include "velmora/bll/columns.h"

namespace velmora::bll {

struct HandlerDeps {
  platform::api::Client* api = nullptr;
  TableDefinitionReader read_table;  // through the table-definition cache
};

// Reads work-table definitions through the table-definition cache (Redis over MongoDB).
TableDefinitionReader CachedTableReader(std::shared_ptr<platform::redis::Client> redis,
                                        std::shared_ptr<platform::mongo::Client> mongo);

// Handles one job's resolved settings for `project`. The result object holds the values set and
// the display values and ids of related records; it is empty when nothing was set, and also when
// the record selection chose no record (then nothing is sent at all). `process_id` names the flow
// in log lines.
platform::Result<platform::json::Value> HandleUpdate(const platform::Context& ctx,
                                                     const HandlerDeps& deps,
                                                     const std::string& project,
                                                     const platform::json::Value& settings,
                                                     std::string_view process_id);

}  // namespace velmora::bll
