#include "velmora/bll/handler.h"

#include <cmath>
#include <optional>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/trace/trace.h"
#include "velmora/bll/selection.h"
#include "velmora/bll/update.h"

namespace velmora::bll {

namespace json = platform::json;
using platform::Result;

namespace {

// The place in `value` (a JSON pointer: "/updateField/1/updateValue/value") of the first number
// that JSON cannot hold (a NaN or an infinity a script yielded); nullopt when there is none.
std::optional<std::string> UnsupportedNumberAt(const json::Value& value) {
  if (value.is_number_float()) {
    if (std::isfinite(value.get<double>())) return std::nullopt;
    return std::string();
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (std::optional<std::string> at = UnsupportedNumberAt(it.value())) {
        return "/" + platform::ReplaceAll(platform::ReplaceAll(it.key(), "~", "~0"), "/", "~1") +
               *at;
      }
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (std::optional<std::string> at = UnsupportedNumberAt(value[i])) {
        return "/" + std::to_string(i) + *at;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<PreparedUpdate> PrepareUpdate(const platform::Context& ctx, const UpdateDeps& deps,
                                     const std::string& project,
                                     const json::Value& settings_value) {
  // A value that cannot be encoded would pass the decoder and then fail only when its document
  // is sent, after the set document was written: the job would fail with half its update
  // applied, and every retry would apply that half again.
  Result<std::string> encoded = json::Encode(settings_value);
  if (!encoded.ok()) {
    std::optional<std::string> at = UnsupportedNumberAt(settings_value);
    if (!at) return encoded.error();
    return platform::Wrapf(encoded.error(), "配置[{}]的值不能编码,{}",
                           platform::QuoteBounded(*at, 256), encoded.error().message());
  }
  Result<ExtFlowSettings> settings = DecodeExtFlowSettings(settings_value);
  if (!settings.ok()) return settings.error();

  Result<TableSchema> schema =
      getTableSchemaColsNameMap(ctx, deps.read_table, project, settings->Table.ID);
  if (!schema.ok()) {
    platform::log::WithContext(ctx).Errorf("流程中解析工作表字段失败:{}", schema.error().message());
    return schema.error();
  }

  PreparedUpdate prepared;
  prepared.settings = std::move(settings).value();
  prepared.definition = std::move(schema->definition);
  prepared.columns = std::move(schema->columns);
  prepared.headers = {{std::string(platform::api::kProjectHeader), project}};
  // The job's one reading of the clock: every period window is built from it.
  prepared.now = platform::timex::Now();
  return prepared;
}

namespace {

// The column entries that the update fields and the time conditions name, for a trace.
json::Value UsedColumns(const PreparedUpdate& update, const json::Value& periods) {
  std::vector<std::string> keys;
  for (const UpdateField& field : update.settings.UpdateField) keys.push_back(field.ID);
  for (const json::Value& period : periods) keys.push_back(period["field"].get<std::string>());
  json::Value out = json::Value::object();
  for (const std::string& key : keys) {
    auto col = update.columns.find(key);
    if (col == update.columns.end()) {
      out[key] = nullptr;  // no column of the table
      continue;
    }
    const ExcelColNameTypeExt& c = col->second;
    json::Value entry = {{"name", c.Name}, {"type", c.DataType}};
    if (!c.Format.empty()) entry["format"] = c.Format;
    if (!c.Layout.empty()) entry["layout"] = c.Layout;
    if (!c.RelateTo.empty()) entry["relateTo"] = c.RelateTo;
    if (!c.FieldType.empty()) entry["fieldType"] = c.FieldType;
    out[key] = std::move(entry);
  }
  return out;
}

}  // namespace

Result<json::Value> UpdateTableRecords(const platform::Context& ctx, const UpdateDeps& deps,
                                       const std::string& project, const json::Value& settings,
                                       std::string_view process_id) {
  Result<PreparedUpdate> prepared = PrepareUpdate(ctx, deps, project, settings);
  if (!prepared.ok()) return prepared.error();
  PreparedUpdate& update = *prepared;

  platform::trace::Recorder* trace = platform::trace::Find(ctx);
  // Only a traced job lists its time conditions.
  json::Value periods;
  if (trace) periods = json::Value::array();
  if (trace) {
    Result<std::string> defined = TableName(*update.definition);
    trace->Set("table", {{"id", update.settings.Table.ID},
                         {"name", update.settings.Table.Name},
                         {"title", update.settings.Table.Title},
                         {"definitionName", defined.ok() ? *defined : std::string()}});
  }
  auto filter = BuildSelectionFilter(update.settings, update.columns, update.now, process_id,
                                     trace ? &periods : nullptr);
  if (trace) {
    trace->Set("columns", UsedColumns(update, periods));
    json::Value selection = {{"type", update.settings.SelectTyp},
                             {"now", {{"local", update.now.String()}, {"unix", update.now.Unix()}}},
                             {"periods", periods}};
    // No filter: no record chosen, and nothing is sent.
    if (filter.ok()) selection["filter"] = filter->has_value() ? **filter : json::Value();
    if (filter.ok() && !filter->has_value()) selection["nothingChosen"] = true;
    trace->Set("selection", std::move(selection));
  }
  if (!filter.ok()) return filter.error();
  if (!filter.value().has_value()) return json::Value::object();  // nothing to update

  Result<UpdateDocuments> documents =
      BuildUpdateDocuments(ctx, update.settings.UpdateField, update.columns);
  if (trace && documents.ok()) {
    trace->Set(
        "documents",
        {{"set", documents->set}, {"$inc", documents->increments}, {"extras", documents->extras}});
  }
  if (!documents.ok()) return documents.error();
  // A result the engine will not take would leave the change applied and the job unfinished.
  if (deps.check_result) {
    if (platform::Status s = deps.check_result(ResultOf(*documents)); !s.ok()) return s.error();
  }

  return WriteUpdate(ctx, *deps.api, update.settings.Table, *update.definition, update.headers,
                     *filter.value(), std::move(documents.value()));
}

}  // namespace velmora::bll
