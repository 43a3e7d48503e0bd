#pragma once
// The selection filter: which records of the work table an update is meant for.

#include <optional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/timex/time.h"
#include "velmora/bll/settings.h"

namespace velmora::bll {

// Builds the query of the bulk update from the node's record choice.
//
// The query of `settings` is the resolved one: "@#$" already turned into "$" by the template
// resolution (never inside values taken from job variables), numbers doubles. A query that cannot
// be encoded fails first, whatever the selection kind. Then by `SelectTyp`:
//   - "记录选择": {"_id": {"$in": [ids of SelectRecord, in order]}}; with no records chosen the
//     result is std::nullopt: nothing to update (the handler ends without result or error);
//   - "范围定义": the query (or its "filter" member when that is an object) with the date and time
//     conditions on formatted columns and on "createTime"/"modifyTime" turned into windows or
//     normalised date-times (ConvertPeriodValue), at the top level, in the branches of a top-level
//     "$or" and in the elements of a "$and" inside such a branch; a null query gives null;
//   - anything else: null.
// Every window is built from `timeNowRaw`, the job's one reading of the clock. Errors are the JSON
// codec's. `processId` only names the job in log lines.
platform::Result<std::optional<platform::json::Value>> BuildSelectionFilter(
    ExtFlowSettings& settings, const ExcelColNameTypeExtMap& excelColNameTypeExtMap,
    const platform::timex::Time& timeNowRaw, std::string_view processId);

}  // namespace velmora::bll
