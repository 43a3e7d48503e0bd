#pragma once
// The handler's view of a work table's schema: the column map built from the table's definition.

#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/cache/table.h"
#include "platform/json/json.h"
#include "velmora/bll/settings.h"

namespace velmora::bll {

// A work table's definition record and the reader of a job's definitions: the job's reader of
// platform/cache/table.h, or a stand-in in tests.
using TableDefinition = platform::cache::table::Definition;
using TableDefinitionReader = platform::cache::table::Reader;

// The table's name in a definition record: its "name", "" when it has none. A "name" that is no
// text is the decoder's error. Nothing else of the record is looked at: a definition may carry
// members of other shapes (a "title" per language, say) that the handler never reads.
platform::Result<std::string> TableName(const platform::json::Value& definition);

// Reads the definition of a work table through `read` and gives its name (TableName).
platform::Result<std::string> ReadTableName(const platform::Context& ctx,
                                            const TableDefinitionReader& read,
                                            const std::string& project,
                                            const std::string& table_id);

// The column map of a table definition: one entry per column of "schema"."properties" that has a
// text "type" and a text "key", keyed by that key. Relations to other work tables read those
// tables' definitions through `read`; when one cannot be read the column falls back to the
// relation's own "name" and the failure is logged.
ExcelColNameTypeExtMap ColumnMapFromDefinition(const platform::Context& ctx,
                                               const platform::json::Value& definition,
                                               const TableDefinitionReader& read,
                                               const std::string& project);

// A work table as the handler sees it, from one reading of its definition: the definition itself
// (the empty object when none exists), kept for the name in case the settings lack it, and the
// column map.
struct TableSchema {
  TableDefinition definition;
  ExcelColNameTypeExtMap columns;
};

// Reads the definition of `table_id` once and builds its column map from it as a generic object.
// Fails only with the reader's error.
platform::Result<TableSchema> getTableSchemaColsNameMap(const platform::Context& ctx,
                                                        const TableDefinitionReader& read,
                                                        const std::string& project,
                                                        const std::string& table_id);

}  // namespace velmora::bll
