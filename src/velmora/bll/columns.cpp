/*
 * Turns a work table's stored definition into the column map that the update step works with.
 * getTableSchemaColsNameMap reads the definition once, ColumnMapFromDefinition walks its
 * properties, and Relation fills in the array and object columns, reading related tables through
 * the same reader. Parts of an unexpected shape are skipped rather than reported. A failed read of
 * the table itself ends the call, while a failed read of a related table is only logged.
 */
#include "velmora/bll/columns.h"

#include <map>

#include "platform/base/text.h"
#include "platform/log/log.h"

namespace velmora::bll {
namespace {

namespace json = platform::json;
using platform::Context;
using platform::Result;

struct BuiltInTarget {
  const char* relate_to;
  const char* relate_name;
};

// Relation targets that are platform records rather than work tables, by the schema's "relateTo".
const std::map<std::string, BuiltInTarget, std::less<>>& BuiltInTargets() {
  // Built on first use and deliberately never deleted, so the returned reference stays valid until
  // the process ends.
  static const auto* targets = new std::map<std::string, BuiltInTarget, std::less<>>{
      {"Node", {"node", "name"}}, {"Model", {"model", "name"}},
      {"User", {"user", "name"}}, {"Department", {"dept", "name"}},
      {"Role", {"role", "name"}}, {"Warning", {"warning", "desc"}},
  };
  return *targets;
}

// The pointer refers into `object`, so it must not outlive it. A missing member and one that is
// not text both give nullptr.
const std::string* TextMember(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The "key" of every element of `fields` that is an object holding a text "key", in order.
std::vector<std::string> FieldKeys(const json::Value& relate) {
  std::vector<std::string> keys;
  auto fields = relate.find("fields");
  if (fields == relate.end() || !fields->is_array()) return keys;
  for (const auto& f : *fields) {
    if (!f.is_object()) continue;
    if (const std::string* key = TextMember(f, "key")) keys.push_back(*key);
  }
  return keys;
}

// Three shapes are tried in order: a text "relateTo" wins outright, a column without a "relate"
// object keeps only its "fieldType", and otherwise "relate" describes another work table.
void Relation(const Context& ctx, const json::Value& column, const TableDefinitionReader& read,
              const std::string& project, ExcelColNameTypeExt& out) {
  if (const std::string* relate_to = TextMember(column, "relateTo")) {
    auto it = BuiltInTargets().find(*relate_to);
    if (it != BuiltInTargets().end()) {
      out.RelateTo = it->second.relate_to;
      out.RelateName = it->second.relate_name;
    }
    // Set for unlisted targets too, and not always equal to RelateTo: "Department" gives RelateTo
    // "dept" but FieldType "department".
    out.FieldType = platform::AsciiLower(*relate_to);
    return;
  }
  auto relate = column.find("relate");
  if (relate == column.end() || !relate->is_object()) {
    if (const std::string* field_type = TextMember(column, "fieldType"))
      out.SpecialObj = *field_type;
    return;
  }
  // Both ends of this list are used. With keys a, b, c and no "relateName", RelateName becomes a
  // and, when "id" is a text, RelateField becomes c.
  std::vector<std::string> keys = FieldKeys(*relate);
  if (const std::string* id = TextMember(*relate, "id")) {
    Result<std::string> target = ReadTableName(ctx, read, project, *id);
    if (target.ok()) {
      out.RelateTo = "ext_" + *target;
      out.FieldType = *target;
    } else {
      platform::log::WithContext(ctx).Errorf("获取工作表({})缓存失败:{}", *id,
                                             target.error().message());
      // Without a text "name" here, RelateTo and FieldType keep their defaults, and the column
      // still stays in the map.
      if (const std::string* name = TextMember(*relate, "name")) {
        out.RelateTo = "ext_" + *name;
        out.FieldType = *name;
      }
    }
    // The last field shown for a related record decides.
    if (!keys.empty()) out.RelateField = keys.back();
  }
  // An explicit "relateName" takes precedence over the first field key, and applies even when "id"
  // is missing.
  if (const std::string* relate_name = TextMember(*relate, "relateName")) {
    out.RelateName = *relate_name;
  } else if (!keys.empty()) {
    out.RelateName = keys.front();
  }
}

}  // namespace

Result<std::string> TableName(const json::Value& definition) {
  std::string name;
  json::FieldReader reader(definition, "Table");
  reader.Text("name", name);
  if (!reader.status().ok()) return reader.status().error();
  return name;
}

Result<std::string> ReadTableName(const Context& ctx, const TableDefinitionReader& read,
                                  const std::string& project, const std::string& table_id) {
  Result<TableDefinition> definition = read(ctx, project, table_id);
  if (!definition.ok()) return definition.error();
  // The first star opens the result, the second reaches the JSON record behind the definition
  // handle.
  return TableName(**definition);
}

ExcelColNameTypeExtMap ColumnMapFromDefinition(const Context& ctx, const json::Value& definition,
                                               const TableDefinitionReader& read,
                                               const std::string& project) {
  ExcelColNameTypeExtMap columns;
  // A definition without a usable "schema" or "properties" gives an empty map, not an error.
  if (!definition.is_object()) return columns;
  auto schema = definition.find("schema");
  if (schema == definition.end() || !schema->is_object()) return columns;
  auto properties = schema->find("properties");
  if (properties == schema->end() || !properties->is_object()) return columns;

  for (auto entry = properties->begin(); entry != properties->end(); ++entry) {
    const json::Value& column = entry.value();
    if (!column.is_object()) continue;
    const std::string* type = TextMember(column, "type");
    const std::string* key = TextMember(column, "key");
    // The code below dereferences both pointers unchecked, so this test has to come first.
    if (!type || !key) continue;

    ExcelColNameTypeExt c;
    c.Name = entry.key();
    c.DataType = *type;
    if (auto need = column.find("need"); need != column.end() && need->is_boolean()) {
      c.Required = need->get<bool>();
    }
    if (*type == "number") {
      if (const std::string* db_type = TextMember(column, "dbType")) c.DbType = *db_type;
    } else if (*type == "string") {
      if (const std::string* format = TextMember(column, "format")) {
        c.Format = *format;
        if (*format == "custom") {
          if (const std::string* layout = TextMember(column, "layout")) c.Layout = *layout;
        }
      }
    } else if (*type == "array" || *type == "object") {
      Relation(ctx, column, read, project, c);
    }
    auto unique = column.find("unique");
    c.Unique = unique != column.end() && unique->is_boolean() && unique->get<bool>();
    // The column record says whether a column comes from a work table's stored definition
    // (foreign to the platform's built-in tables); this map is built from nothing else.
    c.IsForeign = true;
    // The map is keyed by the column's "key", while Name holds the property's own name. If two
    // properties share a key, the one visited later replaces the earlier one.
    columns[*key] = std::move(c);
  }
  return columns;
}

Result<TableSchema> getTableSchemaColsNameMap(const Context& ctx, const TableDefinitionReader& read,
                                              const std::string& project,
                                              const std::string& table_id) {
  Result<TableDefinition> definition = read(ctx, project, table_id);
  // The new error keeps the reader's message and carries the reader's error along with it.
  if (!definition.ok()) return platform::Error(definition.error().message(), definition.error());
  ExcelColNameTypeExtMap columns = ColumnMapFromDefinition(ctx, **definition, read, project);
  // The definition is moved only now, because the columns above are built from it.
  return TableSchema{std::move(definition).value(), std::move(columns)};
}

}  // namespace velmora::bll
