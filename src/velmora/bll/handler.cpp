#include "velmora/bll/handler.h"

#include <cmath>
#include <optional>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "velmora/bll/selection.h"
#include "velmora/bll/update.h"
#include "velmora/bll/update_trace.h"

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

Result<json::Value> UpdateTableRecords(const platform::Context& ctx, const UpdateDeps& deps,
                                       const std::string& project, const json::Value& settings,
                                       std::string_view process_id) {
  Result<PreparedUpdate> prepared = PrepareUpdate(ctx, deps, project, settings);
  if (!prepared.ok()) return prepared.error();
  PreparedUpdate& update = *prepared;
  const UpdateTrace trace(ctx);

  Result<Selection> selection =
      BuildSelectionFilter(update.settings, update.columns, update.now, process_id);
  trace.Selected(update, selection);
  if (!selection.ok()) return selection.error();
  if (!selection->filter) return json::Value::object();  // nothing to update

  Result<UpdateDocuments> documents =
      BuildUpdateDocuments(ctx, update.settings.UpdateField, update.columns);
  trace.Built(documents);
  if (!documents.ok()) return documents.error();
  // A result the engine will not take would leave the change applied and the job unfinished.
  if (deps.check_result) {
    if (platform::Status s = deps.check_result(ResultOf(*documents)); !s.ok()) return s.error();
  }

  return WriteUpdate(ctx, *deps.api, update.settings.Table, *update.definition, update.headers,
                     *selection->filter, std::move(documents.value()));
}

}  // namespace velmora::bll
