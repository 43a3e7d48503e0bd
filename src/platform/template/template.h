#pragma once
// Variable templates: every string of a node's settings may hold placeholders that are resolved
// against the job's variables document, the project's system variables, the current time and
// platform records that a variable refers to; script placeholders are run (template_script.h, over
// platform/script). The stored escape "@#$" becomes "$" in keys and texts.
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

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/api/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/template/lookup.h"

namespace platform::templates {

// One step on the way from the settings' root to a value: an object member, named by its key with
// "@#$" already turned into "$", or an array element.
struct PathStep {
  std::string key;  // the member's key; empty for an array element
  bool element = false;
  std::size_t index = 0;  // the element's place in its array
};

// How a place of the settings takes what a placeholder there yields. Which places are which is
// the node's knowledge, not the template language's.
enum class Placement {
  // Whatever the placeholder yields.
  kAsGiven,
  // A value that the node reads as data (a condition's value in a query, say), where an operator
  // object brought in by a variable or a script would change what the node does: an object or a
  // list that holds an operator key (OperatorKey) is refused.
  kValue,
  // A value that the database evaluates (an aggregation expression): as kValue, and a text that
  // begins with "$" (a field path or a variable of the expression) is refused too, whole or
  // anywhere inside an object or a list, unless the "$" is the settings' own (a text written
  // "$${x}").
  kExpression,
  // Code that the database runs: no placeholder at all.
  kCode,
};

// Says, for the position of a string in the settings (the steps from the root to it) that holds
// a placeholder, how that place takes what the placeholder yields.
using OperatorGuard = std::function<Placement(std::span<const PathStep> path)>;

// Resolves every string inside `settings` (objects and arrays are walked; other values are kept)
// against the job's variables. Object keys are not resolved; "@#$" in them becomes "$". A resolved
// text has "@#$" replaced by "$"; a string that is one placeholder may become any JSON value. The
// first failure ends the walk: "替换模版[<string>]数据错误,<cause>". With a trace recorder on the
// context (platform/trace), every string that held a placeholder is recorded under "templates":
// its place, its text, each placeholder with its value, and what the string became (or the
// error that ended the walk). `guard` is asked about every string that holds a placeholder:
//   - kValue: a string that is one placeholder (variable, system variable, record field or
//     script) whose value holds an operator key fails:
//     "变量[<path or expression>]的值含有操作符[<key>],不能替换"; texts are never refused (an
//     operator inside a text stays text);
//   - kExpression: the same, and a value (or a text that a placeholder begins) that is or holds
//     a text beginning with "$" fails: "变量[<path, expression or text>]的值含有字段引用[<text>],
//     不能替换";
//   - kCode: the string fails before anything is resolved:
//     "模版[<placeholder>]位于数据库执行的代码中,不能替换".
// Each refusal is wrapped as "替换模版[<string>]数据错误,<refusal>".
Result<json::Value> ConvertVariable(const Context& ctx, api::Client* api,
                                    const json::Value& settings, const Variables& variables,
                                    const OperatorGuard& guard = nullptr);

// One string: script placeholders first (a string that is exactly one gives the script's typed
// result), then variable placeholders.
Result<json::Value> TemplateParse(const Context& ctx, api::Client* api, const std::string& text,
                                  const Variables& variables);

// The variable placeholders of one string. A string that is exactly one placeholder gives the
// typed value; otherwise every placeholder is replaced by the text form of its value.
Result<json::Value> TemplateVariable(const Context& ctx, api::Client* api, const std::string& text,
                                     const Variables& variables);

// One path: the variables, else (paths holding "#$") FindExtra. Error for a missing path without
// "#$": "变量值[<path>]不存在或格式不正确".
Result<LookupResult> GetVariableVal(const Context& ctx, api::Client* api, const std::string& path,
                                    const Variables& variables);

// The first key of `value` (at any depth) that reads as an operator: one beginning with "$", or
// with the stored escape "@#$", which becomes "$" wherever a document holding the value is
// unescaped once more as a whole. nullopt when there is none.
std::optional<std::string> OperatorKey(const json::Value& value);

// The special paths listed above, with their messages.
Result<LookupResult> FindExtra(const Context& ctx, api::Client* api, const std::string& path,
                               const Variables& variables);

}  // namespace platform::templates
