#pragma once
// Script placeholders of templates: "{#...#}" and "<js>...</js>" expressions over the job's
// variables, run by the script interpreter (platform/script).

#include <string>

#include "platform/api/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/script/script.h"
#include "platform/template/lookup.h"

namespace platform::templates {

// The expression of one script placeholder. Its variable placeholders ("${path}", "{{path}}") are
// looked up with GetVariableVal and passed as the argument object `c`; the expression is
// rewritten to read them as c["path"] and run as `function handler(c) { return <expression> }`.
// An expression without variables is not run: its own text is the result.
Result<script::ScriptValue> TemplateScript(const Context& ctx, api::Client* api,
                                           const std::string& expression,
                                           const Variables& variables);

}  // namespace platform::templates
