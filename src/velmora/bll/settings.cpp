/*
 * Decodes the node's settings and column records from JSON, one decoder per record type. Each
 * decoder passes a fill function to Read, which runs it over a default-built record and checks the
 * outcome once at the end. Nested records and lists are fields read by the same decoders, so a bad
 * element in a list fails the settings that hold it. Generic values, inside an update value or the
 * query, also go through NumbersToDoubles. No state is kept between calls.
 */
#include "velmora/bll/settings.h"

#include <fmt/format.h>

namespace velmora::bll {
namespace {

// Reads a JSON list with `read` for each element; null elements give a zero record.
template <typename T>
Result<std::vector<T>> DecodeList(const json::Value& v, const char* what,
                                  Result<T> (*read)(const json::Value&)) {
  if (!v.is_array()) {
    return platform::Errorf(platform::ErrorCode::kInvalidArgument,
                            "json: cannot unmarshal {} into value of type []{}", json::TypeName(v),
                            what);
  }
  std::vector<T> items;
  items.reserve(v.size());
  for (const json::Value& element : v) {
    if (element.is_null()) {
      // The null keeps its place in the list: [null, {"id": "a"}] gives two items, the second with
      // ID "a".
      items.emplace_back();
      continue;
    }
    Result<T> item = read(element);
    // The first bad element ends the list, and the items read before it are dropped.
    if (!item.ok()) return item.error();
    items.push_back(std::move(item).value());
  }
  return items;
}

// Binds the type name and element decoder into the one-argument form that Custom takes. `what` is
// kept as a pointer, so it must outlive the returned reader; string literals do.
template <typename T>
auto ListReader(const char* what, Result<T> (*read)(const json::Value&)) {
  return [what, read](const json::Value& list) { return DecodeList(list, what, read); };
}

// Runs `reader` over a fresh record and gives the record, or the reader's first error.
template <typename T, typename Fill>
Result<T> Read(const json::Value& v, const char* record, Fill fill) {
  T out;
  json::FieldReader reader(v, record);
  fill(reader, out);
  // The chained field calls return the reader, not an error, so without this check a partly filled
  // record would pass as a success.
  if (!reader.status().ok()) return reader.status().error();
  return out;
}

}  // namespace

void NumbersToDoubles(json::Value& v) {
  if (v.is_number_integer()) {
    // Up to 2^53 a double holds every integer, and the codec writes it with the same digits
    // ("5", not "5.0"). Above, a double would round it (9007199254740993 would be sent as
    // 9007199254740992): it stays the integer it was.
    constexpr uint64_t kExact = uint64_t{1} << 53;
    // Unsigned comes first because is_number_integer is true for it too: read as int64_t,
    // 18446744073709551615 would become -1, pass the range test and be stored as -1.0.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() <= kExact) v = static_cast<double>(v.get<uint64_t>());
    } else if (int64_t n = v.get<int64_t>();
               n >= -static_cast<int64_t>(kExact) && n <= static_cast<int64_t>(kExact)) {
      v = static_cast<double>(n);
    }
  } else if (v.is_structured()) {
    // Iterates by reference, over array elements or an object's member values, so nested numbers
    // change in place; strings, booleans, nulls and existing doubles stay as they are.
    for (auto& item : v) NumbersToDoubles(item);
  }
}

Result<Table> DecodeTable(const json::Value& v) {
  return Read<Table>(v, "Table", [](json::FieldReader& r, Table& out) {
    r.Text("id", out.ID).Text("name", out.Name).Text("title", out.Title);
  });
}

Result<GeneralIDName> DecodeGeneralIDName(const json::Value& v) {
  return Read<GeneralIDName>(v, "GeneralIDName", [](json::FieldReader& r, GeneralIDName& out) {
    r.Text("id", out.ID).Text("name", out.Name);
  });
}

Result<GeneralIDNameValue> DecodeGeneralIDNameValue(const json::Value& v) {
  return Read<GeneralIDNameValue>(
      v, "GeneralIDNameValue", [](json::FieldReader& r, GeneralIDNameValue& out) {
        r.Text("id", out.ID).Text("name", out.Name).Any("value", out.Value);
        // An integer left exact here, such as 9007199254740993, is what lets a decrease in
        // update.cpp negate it without losing a digit.
        NumbersToDoubles(out.Value);
      });
}

// Change is accepted as any text; when absent it stays empty, which BuildUpdateDocuments treats as
// a plain set.
Result<UpdateField> DecodeUpdateField(const json::Value& v) {
  return Read<UpdateField>(v, "UpdateField", [](json::FieldReader& r, UpdateField& out) {
    r.Text("id", out.ID)
        .Text("name", out.Name)
        .Custom("updateValue", out.UpdateValue, DecodeGeneralIDNameValue)
        .Text("change", out.Change);
  });
}

Result<ExtFlowSettings> DecodeExtFlowSettings(const json::Value& v) {
  return Read<ExtFlowSettings>(
      v, "ExtFlowSettings", [](json::FieldReader& r, ExtFlowSettings& out) {
        r.Custom("table", out.Table, DecodeTable)
            .Text("selectType", out.SelectTyp)
            .Custom("selectRecord", out.SelectRecord,
                    ListReader("GeneralIDName", DecodeGeneralIDName))
            .Custom("updateField", out.UpdateField, ListReader("UpdateField", DecodeUpdateField))
            .Custom("query", out.Query, [](const json::Value& q) -> Result<json::Value> {
              // A list or string must fail here: the selection's walk skips anything but an object
              // and would hand it on as the filter unconverted.
              if (!q.is_object()) {
                return platform::Errorf(
                    platform::ErrorCode::kInvalidArgument,
                    "json: cannot unmarshal {} into field ExtFlowSettings.query of type object",
                    json::TypeName(q));
              }
              // `q` is const, so the numbers are converted in a copy. BuildSelectionFilter may
              // later move that copy out of the settings without touching the decoded JSON.
              json::Value query = q;
              NumbersToDoubles(query);
              return query;
            });
      });
}

// Absent texts stay empty, and later code branches on that: an empty Format means no time
// conversion, and empty RelateField and RelateTo mean no relation.
Result<ExcelColNameTypeExt> DecodeExcelColNameTypeExt(const json::Value& v) {
  return Read<ExcelColNameTypeExt>(v, "ExcelColNameTypeExt",
                                   [](json::FieldReader& r, ExcelColNameTypeExt& out) {
                                     r.Text("name", out.Name)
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
                                         .Text("relateField", out.RelateField);
                                   });
}

}  // namespace velmora::bll
