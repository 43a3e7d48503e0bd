/*
 * Turns one script placeholder into a value: variable placeholders are swapped for lookups on an
 * argument object, that object is filled, and the rewritten expression goes to the script
 * interpreter. The first lookup that fails ends the call with its error, before any script runs.
 */
#include "platform/template/template_script.h"

#include <set>

#include "platform/base/text.h"
#include "platform/template/patterns.h"
#include "platform/template/template.h"

namespace platform::templates {

Result<script::ScriptValue> TemplateScript(const Context& ctx, api::Client* api,
                                           const std::string& expression,
                                           const Variables& variables) {
  std::vector<std::string> paths;
  std::string body = expression;
  for (const Pattern* pattern : {&Reg(), &RegTemplate()}) {
    for (const Placeholder& p : FindAll(*pattern, expression)) {
      paths.push_back(p.name);
      // The path goes between the quotes as written: a quote in it breaks the program, which
      // then fails to run.
      body = ReplaceAll(body, p.text, "c[\"" + p.name + "\"]");
    }
  }
  json::Value arg = json::Value::object();
  for (const std::string& path : paths) {
    // A path used twice is looked up once; ReplaceAll has already rewritten its repeats.
    if (arg.contains(path)) continue;
    Result<LookupResult> value = GetVariableVal(ctx, api, path, variables);
    if (!value.ok()) return value.error();
    arg[path] = value->Typed();
  }
  // Without paths the body was never rewritten, so the expression itself is returned.
  if (arg.empty()) return script::ScriptValue{json::Value(expression), expression};
  return script::DoScript(ctx, "function handler(c) { return " + body + " }",
                          json::Value::array({std::move(arg)}));
}

}  // namespace platform::templates
