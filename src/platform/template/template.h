#pragma once
// Variable templates: every string of a node's settings may hold placeholders that are resolved
// against the job's variables document, the project's system variables, the current time and
// platform records that a variable refers to; script placeholders are run (script.h). The stored
// escape "@#$" becomes "$" in keys and texts.
//
// Placeholder paths: see lookup.h. Special paths (FindExtra):
//   "#$time"                  the local date and time, "2006-01-02 15:04:05" (timex clock)
//   "#$time,date"             the local date, "2006-01-02"
//   "#$systemVariable.<uid>"  the value of the project's system variable <uid>
//   "<prefix>.#$<x>.<rest>"   field <rest> of the platform record that the reference object at
//                             "<prefix>.#$<x>" ({"id": ..., "_tableName": "node"|"user"|"model"|
//                             "department"}) points to; "<...>.#$node.uid" is the id itself.
// The project is the text of the variable "#project". Nothing is cached: every placeholder that
// needs the platform makes its own request; paths found in the variables never reach it.

#include <optional>
#include <string>

#include "platform/api/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/template/lookup.h"
#include "platform/template/script.h"

namespace platform::templates {

// Resolves every string inside `settings` (objects and arrays are walked; other values are kept)
// against the job's variables. Object keys are not resolved; "@#$" in them becomes "$". A resolved
// text has "@#$" replaced by "$"; a string that is one placeholder may become any JSON value. The
// first failure ends the walk: "替换模版[<string>]数据错误,<cause>".
Result<json::Value> ConvertVariable(const Context& ctx, api::Client* api,
                                    const json::Value& settings, const Variables& variables);

// One string: script placeholders first (a string that is exactly one gives the script's typed
// result), then variable placeholders.
Result<json::Value> TemplateParse(const Context& ctx, api::Client* api, const std::string& text,
                                  const Variables& variables);

// The variable placeholders of one string. A string that is exactly one placeholder gives the
// typed value, unless that value holds an operator key (OperatorKey): then the error
// "变量[<path>]的值含有操作符[<key>],不能替换". Otherwise every placeholder is replaced by the
// text form of its value.
Result<json::Value> TemplateVariable(const Context& ctx, api::Client* api, const std::string& text,
                                     const Variables& variables);

// One path: the variables, else (paths holding "#$") FindExtra. Error for a missing path without
// "#$": "变量值[<path>]不存在或格式不正确".
Result<LookupResult> GetVariableVal(const Context& ctx, api::Client* api, const std::string& path,
                                    const Variables& variables);

// The first key of `value` (at any depth) that reads as an operator: one beginning with "$".
// nullopt when there is none. (The stored escape "@#$" is only turned into "$" in the settings'
// own text, never inside a value taken from a variable.)
std::optional<std::string> OperatorKey(const json::Value& value);

// The special paths listed above, with their messages.
Result<LookupResult> FindExtra(const Context& ctx, api::Client* api, const std::string& path,
                               const Variables& variables);

}  // namespace platform::templates
