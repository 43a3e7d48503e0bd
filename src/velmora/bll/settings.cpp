#include "velmora/bll/settings.h"

#include <fmt/format.h>

namespace velmora::bll {
namespace {

// Reads a JSON list with `read` for each element; null elements leave a zero record.
template <typename T, typename Fn>
Status DecodeList(const json::Value& v, std::vector<T>& out, const char* what, Fn read) {
  if (!v.is_array()) {
    return platform::Errorf("json: cannot unmarshal {} into value of type []{}", json::TypeName(v),
                            what);
  }
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    Status s = read(v[i], items[i]);
    if (!s.ok()) return s;
  }
  out = std::move(items);
  return Status::Ok();
}

template <typename T>
auto ListReader(const char* what, Status (*read)(const json::Value&, T&)) {
  return [what, read](const json::Value& list, std::vector<T>& items) {
    return DecodeList(list, items, what, read);
  };
}

}  // namespace

void NumbersToDoubles(json::Value& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& item : v) NumbersToDoubles(item);
  }
}

Status DecodeTable(const json::Value& v, Table& out) {
  return json::FieldReader(v, "Table")
      .Text("id", out.ID)
      .Text("name", out.Name)
      .Text("title", out.Title)
      .status();
}

Status DecodeGeneralIDName(const json::Value& v, GeneralIDName& out) {
  return json::FieldReader(v, "GeneralIDName").Text("id", out.ID).Text("name", out.Name).status();
}

Status DecodeGeneralIDNameValue(const json::Value& v, GeneralIDNameValue& out) {
  Status s = json::FieldReader(v, "GeneralIDNameValue")
                 .Text("id", out.ID)
                 .Text("name", out.Name)
                 .Any("value", out.Value)
                 .status();
  NumbersToDoubles(out.Value);
  return s;
}

Status DecodeUpdateField(const json::Value& v, UpdateField& out) {
  return json::FieldReader(v, "UpdateField")
      .Text("id", out.ID)
      .Text("name", out.Name)
      .Custom("updateValue", out.UpdateValue, DecodeGeneralIDNameValue)
      .Text("change", out.Change)
      .status();
}

Status DecodeExtFlowSettings(const json::Value& v, ExtFlowSettings& out) {
  return json::FieldReader(v, "ExtFlowSettings")
      .Custom("table", out.Table, DecodeTable)
      .Text("selectType", out.SelectTyp)
      .Custom("selectRecord", out.SelectRecord, ListReader("GeneralIDName", DecodeGeneralIDName))
      .Custom("updateField", out.UpdateField, ListReader("UpdateField", DecodeUpdateField))
      .Custom("query", out.Query,
              [](const json::Value& q, json::Value& query) -> Status {
                if (!q.is_object()) {
                  return platform::Errorf(
                      "json: cannot unmarshal {} into field ExtFlowSettings.query of type object",
                      json::TypeName(q));
                }
                query = q;
                NumbersToDoubles(query);
                return Status::Ok();
              })
      .status();
}

Status DecodeExcelColNameTypeExt(const json::Value& v, ExcelColNameTypeExt& out) {
  return json::FieldReader(v, "ExcelColNameTypeExt")
      .Text("name", out.Name)
      .Text("type", out.DataType)
      .Text("fieldType", out.FieldType)
      .Bool("required", out.Required)
      .Text("relateTo", out.RelateTo)
      .Text("dbType", out.DbType)
      .Text("format", out.Format)
      .Text("layout", out.Layout)
      .Text("relateName", out.RelateName)
      .Text("specialObj", out.SpecialObj)
      .Bool("unique", out.Unique)
      .Bool("isForeign", out.IsForeign)
      .Text("relateField", out.RelateField)
      .status();
}

}  // namespace velmora::bll
