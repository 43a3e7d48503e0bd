#pragma once
// Relative time periods in filters: a named period ("今天", "上周", "今年", ...), a span back or
// forward from now (前3天, 后2周, 前6时当前), the current period (当前月) or a date string, turned
// into what the selection filter stores in the value's place.

#include <optional>
#include <string_view>

#include "platform/json/json.h"
#include "platform/timex/time.h"

namespace velmora::bll {

// Converts one filter value. `timeNowRaw` is the job's reference instant (local zone), read once
// per job: every bound of every window is built from it and nothing here reads the clock, so the
// two bounds of a window always belong to the same period. Results:
//   - a window {"$gte": start, "$lt": end}, both bounds "YYYY-MM-DD hh:mm:ss" (start inclusive,
//     end exclusive), or both empty for a unit that is not one of 天 周 月 年 季度 时 分 秒;
//   - a string: "" for "", or a parsed date string written as "YYYY-MM-DD hh:mm:ss";
//   - std::nullopt (skip: the caller keeps its value) when the span's number is no integer (logged
//     at error level with `processId`) or the date string does not parse.
// "今年", "去年" and "明年" are calendar years (1 January to 1 January). Spans 前… print diagnostic
// lines (see diagnostic.h). Never fails otherwise; bounds beyond the four-digit years stop there.
std::optional<platform::json::Value> ConvertPeriodValue(std::string_view originTime,
                                                        const platform::timex::Time& timeNowRaw,
                                                        std::string_view processId);

}  // namespace velmora::bll
