#pragma once
// The last stage of the node handler: the field changes become a set document and an increment
// document, each non-empty one is sent as one many-records update, and the values set (with the
// display values and ids of related records) become the node's result.

#include <string>

#include "platform/api/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "velmora/bll/columns.h"
#include "velmora/bll/settings.h"

namespace velmora::bll {

// The documents built from the configured field changes.
struct UpdateDocuments {
  platform::json::Value set = platform::json::Value::object();         // column → new value
  platform::json::Value increments = platform::json::Value::object();  // column → amount
  platform::json::Value extras = platform::json::Value::object();      // display values and ids
};

// Walks `fields` in order. Fails before anything is sent when a decrease is no number or a text
// for a formatted column is no date-time; the failure is logged.
platform::Result<UpdateDocuments> BuildUpdateDocuments(const platform::Context& ctx,
                                                       const std::vector<UpdateField>& fields,
                                                       const ExcelColNameTypeExtMap& columns);

// Sends the set document, then the increment document {"$inc": ...}, each only when non-empty, to
// the records of the table selected by `filter`. The table is `table.Name`, or, when that is
// empty, the "name" of its definition `definition`, read before the first write (a "name" that is
// no text fails: "流程中获取工作表定义失败:<decoder's error>" is logged). Returns the set document
// with the extras copied in. A table whose name is known nowhere (no name in the settings, and no
// definition or one without a name) is refused before anything is sent: "工作表[<id>]不存在或没有
// 名称". A refused write fails with the API client's error (the trimmed answer body); a set write
// that succeeded stays applied when the increment write fails.
platform::Result<platform::json::Value> WriteUpdate(const platform::Context& ctx,
                                                    platform::api::Client& api, Table table,
                                                    const platform::json::Value& definition,
                                                    platform::api::Headers& headers,
                                                    const platform::json::Value& filter,
                                                    UpdateDocuments documents);

// The node's result once the documents are written: the set document with the extras copied in
// (an extra replaces a value set under the same key).
platform::json::Value ResultOf(UpdateDocuments documents);

// "%+v" of a generic value: text as it is, null as "<nil>", other values in their JSON text.
std::string ValueText(const platform::json::Value& value);

}  // namespace velmora::bll
