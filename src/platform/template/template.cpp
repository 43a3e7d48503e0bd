#include "platform/template/template.h"

#include <vector>

#include "platform/base/text.h"
#include "platform/query/option.h"
#include "platform/template/patterns.h"
#include "platform/template/template_script.h"
#include "platform/timex/time.h"
#include "platform/trace/trace.h"

namespace platform::templates {
namespace {

constexpr std::string_view kEscapedDollar = "@#$";
constexpr std::string_view kNoClient = "no platform API client";

std::string Unescape(std::string_view text) { return ReplaceAll(text, kEscapedDollar, "$"); }

// "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD" of the process clock, local time.
std::string LocalTime(bool date_only) {
  std::string text = timex::Now().String();
  return date_only ? text.substr(0, 10) : text;
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(sep, pos);
    out.emplace_back(text.substr(pos, at == std::string_view::npos ? at : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

Result<LookupResult> SystemVariable(const Context& ctx, api::Client* api,
                                    const std::string& project, const std::string& path,
                                    const std::string& uid) {
  query::QueryOption option;
  option.Filter = {{"uid", uid}};
  option.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  api::Headers headers{{std::string(api::kProjectHeader), project}};
  Result<std::vector<api::SystemVariable>> found =
      api ? api->FindSystemVariableQuery(ctx, headers, option) : Errorf("{}", kNoClient);
  if (!found.ok()) {
    return Wrapf(found.error(), "项目[{}]查询系统变量[{}]错误,{}", project, path,
                 found.error().message());
  }
  if (found->empty())
    return Errorf(ErrorCode::kInvalidArgument, "项目[{}]系统变量[{}]未找到", project, uid);
  const api::SystemVariable& first = found->front();
  json::Value record = {{"uid", first.Uid}, {"type", first.Type}, {"value", first.Value}};
  // Encoded only to find a value JSON cannot hold (a NaN): that fails with the message below, as
  // a lookup in the record's JSON text would. The path is then read from the value itself, which
  // gives what that text would give.
  Result<std::string> encoded = json::Encode(record);
  if (!encoded.ok()) {
    return Wrapf(encoded.error(), "项目[{}]系统变量[{}]值转字节错误,{}", project, path,
                 encoded.error().message());
  }
  LookupResult value = LookupPath(record, "value");
  if (!value.found)
    return Errorf(ErrorCode::kInvalidArgument, "项目[{}]系统变量[{}]变量不存在", project, path);
  return value;
}

}  // namespace

std::optional<std::string> OperatorKey(const json::Value& value) {
  // Iterative: a variable may nest as deep as the decoder allows.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (it.key().starts_with('$') || it.key().starts_with(kEscapedDollar)) return it.key();
        if (it.value().is_structured()) pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const json::Value& e : *v) {
        if (e.is_structured()) pending.push_back(&e);
      }
    }
  }
  return std::nullopt;
}

Result<LookupResult> FindExtra(const Context& ctx, api::Client* api, const std::string& path,
                               const Variables& variables) {
  if (path.starts_with("#$time")) {
    std::vector<std::string> pieces = Split(path, ',');
    if (pieces[0] != "#$time") return Errorf(ErrorCode::kInvalidArgument, "系统时间变量格式不正确");
    bool date_only = pieces.size() > 1 && pieces[1] == "date";
    return LookupResult::Of(LocalTime(date_only));
  }

  std::vector<std::string> parts = Split(path, '.');
  std::size_t ref = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with("#$")) {
      ref = i;
      break;
    }
  }
  if (ref + 1 == parts.size())
    return Errorf(ErrorCode::kInvalidArgument, "变量[{}]配置格式不正确", path);

  std::string project = variables.Lookup("#project").Text();
  if (project.empty()) return Errorf(ErrorCode::kInvalidArgument, "项目ID变量为空");

  if (parts[ref] == "#$systemVariable") {
    return SystemVariable(ctx, api, project, path, parts[ref + 1]);
  }

  std::string prefix = Join(parts, 0, ref + 1);
  std::string id = variables.Lookup(prefix + ".id").Text();
  if (id.empty())
    return Errorf(ErrorCode::kInvalidArgument, "项目[{}]变量[{}]ID变量为空", project, path);
  std::string table = variables.Lookup(prefix + "._tableName").Text();
  if (table.empty())
    return Errorf(ErrorCode::kInvalidArgument, "项目[{}]变量[{}]表名变量为空", project, path);

  api::Headers headers{{std::string(api::kProjectHeader), project}};
  Result<json::Value> fetched = json::Value::object();
  std::string_view failure;
  if (table == "node" && parts[ref + 1] == "uid") return LookupResult::Of(id);
  bool known = table == "node" || table == "user" || table == "model" || table == "department";
  if (known && !api) return Errorf("项目[{}]变量[{}]查询数据错误,{}", project, path, kNoClient);
  if (table == "node") {
    fetched = api->FindNodeById(ctx, headers, id);
    failure = "资产";
  } else if (table == "user") {
    fetched = api->FindUserById(ctx, headers, id);
    failure = "用户";
  } else if (table == "model") {
    fetched = api->FindModelById(ctx, headers, id);
    failure = "模型";
  } else if (table == "department") {
    fetched = api->FindDepartmentById(ctx, headers, id);
    failure = "部门";
  }
  if (!fetched.ok()) {
    return Wrapf(fetched.error(), "项目[{}]变量[{}]查询{}错误,{}", project, path, failure,
                 fetched.error().message());
  }
  json::Value record = std::move(fetched).value();
  // As for a system variable: encoded only to refuse what JSON cannot hold.
  Result<std::string> encoded = json::Encode(record);
  if (!encoded.ok()) {
    return Errorf("项目[{}]变量[{}]查询数据转字节错误,{}", project, path,
                  encoded.error().message());
  }
  LookupResult value = LookupPath(record, Join(parts, ref + 1, parts.size()));
  if (!value.found)
    return Errorf(ErrorCode::kInvalidArgument, "项目[{}]变量[{}]变量不存在", project, path);
  return value;
}

Result<LookupResult> GetVariableVal(const Context& ctx, api::Client* api, const std::string& path,
                                    const Variables& variables) {
  LookupResult value = variables.Lookup(path);
  if (value.found) return value;
  if (path.find("#$") == std::string::npos) {
    return Errorf(ErrorCode::kInvalidArgument, "变量值[{}]不存在或格式不正确", path);
  }
  return FindExtra(ctx, api, path, variables);
}

namespace {

// What one string resolved to. `source` names the placeholder whose value the string became as
// it is (typed), when it is exactly one: the path of a variable placeholder, the expression of a
// script placeholder; empty when the string became text.
struct Resolved {
  json::Value value;
  std::string source;
  bool templated = false;  // the string held a placeholder
};

// Adds a placeholder and its value to `parts` (a list), when one is kept.
void Record(json::Value* parts, const Placeholder& p, const char* kind, json::Value value) {
  if (parts)
    parts->push_back({{"placeholder", p.text}, {"kind", kind}, {"value", std::move(value)}});
}

// `parts`, when given, gets each placeholder resolved with its value.
Result<Resolved> ResolveVariables(const Context& ctx, api::Client* api, const std::string& text,
                                  const Variables& variables, json::Value* parts) {
  std::vector<Placeholder> found = FindDistinct(text, {&Reg(), &RegTemplate()});
  if (found.empty()) return Resolved{json::Value(text), "", false};
  if (found.size() == 1) {
    Result<LookupResult> value = GetVariableVal(ctx, api, found[0].name, variables);
    if (!value.ok()) return value.error();
    if (parts) Record(parts, found[0], "variable", value->Typed());
    if (text == found[0].text) return Resolved{value->Typed(), found[0].name, true};
    return Resolved{json::Value(ReplaceAll(text, found[0].text, value->Text())), "", true};
  }
  std::string out = text;
  for (const Placeholder& p : found) {
    Result<LookupResult> value = GetVariableVal(ctx, api, p.name, variables);
    if (!value.ok()) return value.error();
    if (parts) Record(parts, p, "variable", value->Typed());
    out = ReplaceAll(out, p.text, value->Text());
  }
  return Resolved{json::Value(std::move(out)), "", true};
}

Result<Resolved> Resolve(const Context& ctx, api::Client* api, const std::string& text,
                         const Variables& variables, json::Value* parts = nullptr) {
  std::vector<Placeholder> scripts = FindDistinct(text, {&RegScripts(), &RegJS()});
  if (scripts.size() == 1 && text == scripts[0].text) {
    Result<script::ScriptValue> value = TemplateScript(ctx, api, scripts[0].name, variables);
    if (!value.ok()) return value.error();
    if (parts) Record(parts, scripts[0], "script", value->typed);
    return Resolved{std::move(value->typed), scripts[0].name, true};
  }
  std::string out = text;
  for (const Placeholder& p : scripts) {
    Result<script::ScriptValue> value = TemplateScript(ctx, api, p.name, variables);
    if (!value.ok()) return value.error();
    if (parts) Record(parts, p, "script", value->typed);
    out = ReplaceAll(out, p.text, value->text);
  }
  // Script results spliced into the text may complete a variable placeholder: the variable's
  // value then counts as the one this string yields.
  Result<Resolved> resolved = ResolveVariables(ctx, api, out, variables, parts);
  if (resolved.ok() && !scripts.empty()) resolved->templated = true;
  return resolved;
}

// Whether `text` may hold a placeholder: it holds the opener of one of the forms.
bool MayHoldPlaceholder(std::string_view text) {
  for (const Pattern* p : {&Reg(), &RegTemplate(), &RegScripts(), &RegJS()}) {
    if (text.find(p->opener) != std::string_view::npos) return true;
  }
  return false;
}

// The first text (at any depth) of `value` that an aggregation expression reads as a field path
// or a variable: one beginning with "$", or with the stored escape "@#$".
std::optional<std::string> FieldReference(const json::Value& value) {
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      const std::string& text = v->get_ref<const std::string&>();
      if (text.starts_with('$') || text.starts_with(kEscapedDollar)) return text;
    } else if (v->is_structured()) {
      for (const json::Value& e : *v) pending.push_back(&e);
    }
  }
  return std::nullopt;
}

// Whether a "$" that begins what `text` became is the settings' own: written before any
// placeholder ("$${x}", "@#$${x}"), not brought by one ("${x}" yielding "$code").
bool WrittenDollar(std::string_view text) {
  if (text.starts_with(kEscapedDollar)) return true;
  return text.starts_with('$') && !text.starts_with("${");
}

// One walk over a job's settings, with the position of the value being converted.
class Walk {
 public:
  Walk(const Context& ctx, api::Client* api, const Variables& variables, const OperatorGuard& guard)
      : ctx_(ctx), api_(api), variables_(variables), guard_(guard), trace_(trace::Find(ctx)) {}

  Result<json::Value> Convert(const json::Value& value) {
    if (value.is_object()) {
      // Built from the entries as they were on entry; a rewritten key that equals another key
      // takes the value converted last (keys are visited in byte order).
      json::Value out = json::Value::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        path_.push_back({Unescape(it.key()), false});
        Result<json::Value> converted = Convert(it.value());
        std::string key = std::move(path_.back().key);
        path_.pop_back();
        if (!converted.ok()) return converted;
        out[std::move(key)] = std::move(converted).value();
      }
      return out;
    }
    if (value.is_array()) {
      json::Value out = json::Value::array();
      path_.push_back({"", true});
      for (const json::Value& element : value) {
        path_.back().index = out.size();
        Result<json::Value> converted = Convert(element);
        if (!converted.ok()) {
          path_.pop_back();
          return converted;
        }
        out.push_back(std::move(converted).value());
      }
      path_.pop_back();
      return out;
    }
    if (value.is_string()) return ConvertText(value.get_ref<const std::string&>());
    return value;
  }

 private:
  Result<json::Value> ConvertText(const std::string& text) {
    if (trace_) {
      json::Value parts = json::Value::array();
      Result<json::Value> converted = ConvertText(text, &parts);
      if (!parts.empty() || !converted.ok()) {
        json::Value entry = {{"path", PathText()}, {"text", text}, {"placeholders", parts}};
        if (converted.ok()) {
          entry["value"] = *converted;
        } else {
          entry["error"] = converted.error().message();
        }
        trace_->Append("templates", std::move(entry));
      }
      return converted;
    }
    return ConvertText(text, nullptr);
  }

  Result<json::Value> ConvertText(const std::string& text, json::Value* parts) {
    const Placement placement =
        guard_ && MayHoldPlaceholder(text) ? guard_(path_) : Placement::kAsGiven;
    // Code that the database runs takes no placeholder: whatever it yields would become code.
    if (placement == Placement::kCode) {
      std::vector<Placeholder> found =
          FindDistinct(text, {&RegScripts(), &RegJS(), &Reg(), &RegTemplate()});
      if (!found.empty()) {
        return Errorf(ErrorCode::kInvalidArgument,
                      "替换模版[{}]数据错误,模版[{}]位于数据库执行的代码中,不能替换", text,
                      found[0].text);
      }
    }
    Result<Resolved> resolved = Resolve(ctx_, api_, text, variables_, parts);
    if (!resolved.ok()) {
      return Wrapf(resolved.error(), "替换模版[{}]数据错误,{}", text, resolved.error().message());
    }
    json::Value& value = resolved->value;
    const std::string& source = resolved->source.empty() ? text : resolved->source;
    if (value.is_string()) {
      std::string out = Unescape(value.get_ref<const std::string&>());
      // In an expression a text that begins with "$" names a field ("$code") or a variable
      // ("$$ROOT"): {"$eq": ["$code", "${x}"]} with x = "$code" would select every record.
      if (placement == Placement::kExpression && resolved->templated && out.starts_with('$') &&
          !WrittenDollar(text)) {
        return RefusedReference(text, source, out);
      }
      return json::Value(std::move(out));
    }
    // A placeholder's value fills a place in the settings; where the node reads that place as a
    // value, it must not bring operators of its own ({"code": "${x}"} with x = {"$ne": null}
    // would select every record).
    if (value.is_structured() &&
        (placement == Placement::kValue || placement == Placement::kExpression)) {
      if (std::optional<std::string> op = OperatorKey(value)) {
        return Errorf(ErrorCode::kInvalidArgument,
                      "替换模版[{}]数据错误,变量[{}]的值含有操作符[{}],不能替换", text, source,
                      *op);
      }
      if (placement == Placement::kExpression) {
        if (std::optional<std::string> ref = FieldReference(value)) {
          return RefusedReference(text, source, *ref);
        }
      }
    }
    return std::move(value);
  }

  static Error RefusedReference(const std::string& text, const std::string& source,
                                const std::string& reference) {
    return Errorf(ErrorCode::kInvalidArgument,
                  "替换模版[{}]数据错误,变量[{}]的值含有字段引用[{}],不能替换", text, source,
                  QuoteBounded(reference, 256));
  }

  // The place of the string being converted, as a JSON pointer ("/query/code/$in/0").
  std::string PathText() const {
    std::string out;
    for (const PathStep& step : path_) {
      out += '/';
      out += step.element ? std::to_string(step.index)
                          : ReplaceAll(ReplaceAll(step.key, "~", "~0"), "/", "~1");
    }
    return out;
  }

  const Context& ctx_;
  api::Client* const api_;
  const Variables& variables_;
  const OperatorGuard& guard_;
  trace::Recorder* const trace_;
  std::vector<PathStep> path_;
};

}  // namespace

Result<json::Value> TemplateVariable(const Context& ctx, api::Client* api, const std::string& text,
                                     const Variables& variables) {
  Result<Resolved> resolved = ResolveVariables(ctx, api, text, variables, nullptr);
  if (!resolved.ok()) return resolved.error();
  return std::move(resolved->value);
}

Result<json::Value> TemplateParse(const Context& ctx, api::Client* api, const std::string& text,
                                  const Variables& variables) {
  Result<Resolved> resolved = Resolve(ctx, api, text, variables);
  if (!resolved.ok()) return resolved.error();
  return std::move(resolved->value);
}

Result<json::Value> ConvertVariable(const Context& ctx, api::Client* api,
                                    const json::Value& settings, const Variables& variables,
                                    const OperatorGuard& guard) {
  return Walk(ctx, api, variables, guard).Convert(settings);
}

}  // namespace platform::templates
