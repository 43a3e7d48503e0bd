#pragma once
// The node's settings records and the handler's view of a work table's columns. Decoded with the
// shared JSON codec: keys match field names without regard to letter case, unknown keys are
// ignored, null and absent keys leave a field empty, and numbers inside generic values become
// doubles (integers beyond +-2^53 stay exact, see NumbersToDoubles).

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace velmora::bll {

namespace json = platform::json;
using platform::Result;
using platform::Status;

// A reference to a work table.
struct Table {
  std::string ID;     // "id": id of the table's definition record
  std::string Name;   // "name": the table's name in API paths; may be empty (then loaded)
  std::string Title;  // "title": display title
};

struct GeneralIDName {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct GeneralIDNameValue {
  std::string ID;     // "id"
  std::string Name;   // "name"
  json::Value Value;  // "value": any JSON value, null when absent
};

// One configured change of one column.
struct UpdateField {
  std::string ID;                  // "id": the column key
  std::string Name;                // "name": display name
  GeneralIDNameValue UpdateValue;  // "updateValue": only its Value is used
  std::string Change;              // "change": "增加", "减少", or anything else to set
};

// The node's settings.
struct ExtFlowSettings {
  bll::Table Table;                           // "table"
  std::string SelectTyp;                      // "selectType"
  std::vector<GeneralIDName> SelectRecord;    // "selectRecord"
  std::vector<bll::UpdateField> UpdateField;  // "updateField"
  json::Value Query;                          // "query": an object, or null when absent
};

// One column of a work table as the handler sees it.
struct ExcelColNameTypeExt {
  std::string Name;         // "name": entry name in the schema's "properties"
  std::string DataType;     // "type"
  std::string FieldType;    // "fieldType"
  bool Required = false;    // "required"
  std::string RelateTo;     // "relateTo"
  std::string DbType;       // "dbType"
  std::string Format;       // "format": non-empty for date and time columns
  std::string Layout;       // "layout": for format "custom"
  std::string RelateName;   // "relateName"
  std::string SpecialObj;   // "specialObj"
  bool Unique = false;      // "unique"
  bool IsForeign = false;   // "isForeign"
  std::string RelateField;  // "relateField"
};

// Column key -> column.
using ExcelColNameTypeExtMap = std::unordered_map<std::string, ExcelColNameTypeExt>;

// Decoders of one JSON value into a record. A value of the wrong kind (a "table" that is no
// object, a "selectRecord" that is no list, a text field holding a number, ...) is an
// invalid-argument error with the codec's text.
Result<Table> DecodeTable(const json::Value& v);
Result<GeneralIDName> DecodeGeneralIDName(const json::Value& v);
Result<GeneralIDNameValue> DecodeGeneralIDNameValue(const json::Value& v);
Result<UpdateField> DecodeUpdateField(const json::Value& v);
Result<ExtFlowSettings> DecodeExtFlowSettings(const json::Value& v);
Result<ExcelColNameTypeExt> DecodeExcelColNameTypeExt(const json::Value& v);

// Turns every number inside `v` into a double, as generic values are held after decoding, except
// integers beyond +-2^53, which a double would round: they stay exact integers.
void NumbersToDoubles(json::Value& v);

}  // namespace velmora::bll
