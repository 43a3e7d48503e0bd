#pragma once
// The node handler of "updateExTableRecord": settings → column map → selection filter → update
// document → platform write → result.

#include <functional>
#include <string>
#include <string_view>

#include "platform/api/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/timex/time.h"
#include "velmora/bll/columns.h"

namespace velmora::bll {

struct UpdateDeps {
  platform::api::Client* api = nullptr;
  // The job's reader of table definitions (platform::cache::table::JobReader, one per job).
  TableDefinitionReader read_table;
  // Refuses a result that the job's completion could not carry; asked before anything is
  // written (none: every result is taken).
  std::function<platform::Status(const platform::json::Value& result)> check_result;
};

// One job's update, prepared once from its resolved settings: the settings decoded (numbers as
// doubles, integers beyond +-2^53 exact), the target table's definition read once for its column
// map (and, when the settings do not name the table, for its name at the write), the header set,
// and the job's one reading of the clock.
struct PreparedUpdate {
  ExtFlowSettings settings;
  TableDefinition definition;
  ExcelColNameTypeExtMap columns;
  platform::api::Headers headers;  // "x-request-project"
  platform::timex::Time now;
};

// Checks that the settings encode (a script may have yielded a number JSON cannot hold, such as
// an infinity), decodes them and reads the table's definition; all before anything is written.
// Errors: the encoder's, the decoder's; the reader's (logged as
// "流程中解析工作表字段失败:<error>").
platform::Result<PreparedUpdate> PrepareUpdate(const platform::Context& ctx, const UpdateDeps& deps,
                                               const std::string& project,
                                               const platform::json::Value& settings);

// Handles one job's resolved settings for `project`: PrepareUpdate, the selection filter, the
// update documents and the writes. The result object holds the values set and the display values
// and ids of related records; it is empty when nothing was set, and also when the record
// selection chose no record (then nothing is sent at all). `process_id` names the flow in log
// lines.
platform::Result<platform::json::Value> UpdateTableRecords(const platform::Context& ctx,
                                                           const UpdateDeps& deps,
                                                           const std::string& project,
                                                           const platform::json::Value& settings,
                                                           std::string_view process_id);

}  // namespace velmora::bll
