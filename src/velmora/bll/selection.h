#pragma once
// The selection filter: which records of the work table an update is meant for.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/template/template.h"
#include "platform/timex/time.h"
#include "velmora/bll/settings.h"

namespace velmora::bll {

// A time condition of the query as the selection looked at it.
struct TimeCondition {
  std::string field;             // the column or system time field it is on
  std::string value;             // the text as configured
  platform::json::Value became;  // the window or date-time it became; `value` when kept
  bool kept = false;             // no period and no date: the value stays as it was
};

// The records an update is meant for, and how the selection found them.
struct Selection {
  // The query of the bulk update; nullopt when the record selection chose no record: nothing to
  // update (the handler ends without result or error).
  std::optional<platform::json::Value> filter;
  // Each time condition looked at, in the order met.
  std::vector<TimeCondition> periods;
};

// Builds the query of the bulk update from the node's record choice.
//
// The query of `settings` is the resolved one: "@#$" already turned into "$" by the template
// resolution (never inside values taken from job variables), numbers doubles except integers
// beyond +-2^53, which stay exact. A query that cannot
// be encoded fails first, whatever the selection kind. Then by `SelectTyp`:
//   - "记录选择": {"_id": {"$in": [ids of SelectRecord, in order]}}; with no records chosen no
//     filter at all;
//   - "范围定义": the query (or its "filter" member when that is an object), moved out of
//     `settings` into the filter, with the date and time
//     conditions on formatted columns and on "createTime"/"modifyTime" turned into windows or
//     normalised date-times (ConvertPeriodValue), at the top level, in the branches of a top-level
//     "$or" and in the elements of a "$and" inside such a branch, each one listed in `periods`; a
//     null query gives null;
//   - anything else: null.
// Every window is built from `timeNowRaw`, the job's one reading of the clock. Errors are the JSON
// codec's. `processId` only names the job in log lines.
platform::Result<Selection> BuildSelectionFilter(
    ExtFlowSettings& settings, const ExcelColNameTypeExtMap& excelColNameTypeExtMap,
    const platform::timex::Time& timeNowRaw, std::string_view processId);

// How a string at `path` of the node's settings takes what a placeholder in it yields
// (platform::templates::OperatorGuard): inside the query, a placeholder must not bring operators.
//
// The query is the settings' "query" member (any letter case: the decoder matches it so), or the
// object under its top-level "filter" member, which then replaces it. Within it:
//   - kValue: a member whose key is no operator (does not begin with "$") is a condition on a
//     field: everything at and below it is the condition's value, at any depth ({"code": "${x}"},
//     {"code": {"$eq": "${x}"}}, {"code": {"$in": ["${x}"]}}, {"$or": [{"code": "${x}"}]});
//   - kExpression: everything at and below "$expr" is an aggregation expression, which the
//     database evaluates ({"$expr": {"$eq": ["$code", "${x}"]}}), and so are the "args" of
//     "$function"; what "$literal" holds there is a kValue;
//   - kCode: everything at and below "$where", and "$function" but for its "args": code that the
//     database runs;
//   - kAsGiven: what is reached from the query's root through other operator keys and array
//     elements only is the query's structure: the query itself ("query": "${q}",
//     "filter": "${f}"), the conditions of "$or"/"$and"/"$nor" and their lists. A placeholder
//     there stands for conditions, and what it brings is taken as given.
// Everything outside the query is kAsGiven.
//
// The assumption breaks where another operator at the query's top level takes a value rather
// than conditions ({"$text": {"$search": "${x}"}}): it is read as structure and not guarded. And
// a field operator whose operand is a condition ({"items": {"$elemMatch": "${m}"}}) is read as a
// value: the condition must be written in the settings, not brought by a variable.
platform::templates::Placement QueryPlacement(std::span<const platform::templates::PathStep> path);

}  // namespace velmora::bll
