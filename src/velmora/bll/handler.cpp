#include "velmora/bll/handler.h"

#include "platform/cache/table.h"
#include "platform/log/log.h"
#include "velmora/bll/selection.h"
#include "velmora/bll/update.h"

namespace velmora::bll {

namespace json = platform::json;
using platform::Result;

TableDefinitionReader CachedTableReader(std::shared_ptr<platform::redis::Client> redis,
                                        std::shared_ptr<platform::mongo::Client> mongo) {
  return [redis = std::move(redis), mongo = std::move(mongo)](
             const platform::Context& ctx, const std::string& project,
             const std::string& table_id) -> Result<TableDefinition> {
    return platform::cache::table::Get(ctx, *redis, mongo, project, table_id);
  };
}

Result<PreparedUpdate> PrepareUpdate(const platform::Context& ctx, const HandlerDeps& deps,
                                     const std::string& project,
                                     const json::Value& settings_value) {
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
  prepared.columns = std::move(schema->columns);
  prepared.table = prepared.settings.Table;
  if (prepared.table.Name.empty()) prepared.table.Name = schema->table.Name;
  prepared.headers = {{std::string(platform::api::kProjectHeader), project}};
  // The job's one reading of the clock: every period window is built from it.
  prepared.now = platform::timex::Now();
  return prepared;
}

Result<json::Value> HandleUpdate(const platform::Context& ctx, const HandlerDeps& deps,
                                 const std::string& project, const json::Value& settings,
                                 std::string_view process_id) {
  Result<PreparedUpdate> prepared = PrepareUpdate(ctx, deps, project, settings);
  if (!prepared.ok()) return prepared.error();
  PreparedUpdate& job = *prepared;

  auto filter = BuildSelectionFilter(job.settings, job.columns, job.now, process_id);
  if (!filter.ok()) return filter.error();
  if (!filter.value().has_value()) return json::Value::object();  // nothing to update

  Result<UpdateDocuments> documents =
      BuildUpdateDocuments(ctx, job.settings.UpdateField, job.columns);
  if (!documents.ok()) return documents.error();

  return WriteUpdate(ctx, *deps.api, job.table, job.headers, *filter.value(),
                     std::move(documents.value()));
}

}  // namespace velmora::bll
