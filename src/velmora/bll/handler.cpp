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
             const std::string& table_id) -> Result<json::Value> {
    json::Value definition;
    platform::Status s =
        platform::cache::table::Get(ctx, *redis, mongo, project, table_id, definition);
    if (!s.ok()) return s.error();
    return definition;
  };
}

Result<json::Value> HandleUpdate(const platform::Context& ctx, const HandlerDeps& deps,
                                 const std::string& project, const json::Value& settings_value,
                                 std::string_view process_id) {
  // The settings go through their JSON text, as every record is read with the one codec.
  Result<std::string> text = json::Encode(settings_value);
  if (!text.ok()) return text.error();
  Result<json::Value> decoded = json::Decode(text.value());
  if (!decoded.ok()) return decoded.error();
  ExtFlowSettings settings;
  if (platform::Status s = DecodeExtFlowSettings(decoded.value(), settings); !s.ok()) {
    return s.error();
  }

  platform::api::Headers headers{{std::string(platform::api::kProjectHeader), project}};

  Result<ExcelColNameTypeExtMap> columns =
      getTableSchemaColsNameMap(ctx, deps.read_table, project, settings.Table.ID);
  if (!columns.ok()) {
    platform::log::WithContext(ctx).Errorf("流程中解析工作表字段失败:{}",
                                           columns.error().message());
    return columns.error();
  }

  auto filter = BuildSelectionFilter(settings, columns.value(), process_id);
  if (!filter.ok()) return filter.error();
  if (!filter.value().has_value()) return json::Value::object();  // nothing to update

  Result<UpdateDocuments> documents =
      BuildUpdateDocuments(ctx, settings.UpdateField, columns.value());
  if (!documents.ok()) return documents.error();

  return WriteUpdate(ctx, *deps.api, deps.read_table, project, settings.Table, headers,
                     *filter.value(), std::move(documents.value()));
}

}  // namespace velmora::bll
