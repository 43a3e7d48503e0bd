/*
 * Copies the handler's intermediate results into a recorder, when the job's context carries one.
 * Selected takes the prepared update and the selection's outcome and stores the table, the columns
 * in use and the selection; Built later stores the update documents. Both return at once without a
 * recorder, take their inputs as const and return nothing, so the handler gets no outcome from
 * them.
 */
#include "velmora/bll/update_trace.h"

#include <string>
#include <vector>

namespace velmora::bll {
namespace {

namespace json = platform::json;

// The column entries that the update fields and the time conditions name.
json::Value UsedColumns(const PreparedUpdate& update, const std::vector<TimeCondition>& periods) {
  // A column may be named twice: fields a and b with a time condition on b give the keys a, b, b,
  // and the second b rewrites the same entry.
  std::vector<std::string> keys;
  for (const UpdateField& field : update.settings.UpdateField) keys.push_back(field.ID);
  for (const TimeCondition& period : periods) keys.push_back(period.field);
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

json::Value Periods(const std::vector<TimeCondition>& periods) {
  // Starts as an array so that no time conditions are recorded as [] and not as null.
  json::Value out = json::Value::array();
  for (const TimeCondition& p : periods) {
    out.push_back({{"field", p.field}, {"value", p.value}, {"became", p.became}, {"kept", p.kept}});
  }
  return out;
}

}  // namespace

void UpdateTrace::Selected(const PreparedUpdate& update,
                           const platform::Result<Selection>& selection) const {
  if (!recorder_) return;
  const std::vector<TimeCondition> none;
  // A failed selection has no periods to read, so the empty list stands in and the table and the
  // update fields' columns are still recorded.
  const std::vector<TimeCondition>& periods = selection.ok() ? selection->periods : none;
  platform::Result<std::string> defined = TableName(*update.definition);
  recorder_->Set("table", {{"id", update.settings.Table.ID},
                           {"name", update.settings.Table.Name},
                           {"title", update.settings.Table.Title},
                           {"definitionName", defined.ok() ? *defined : std::string()}});
  recorder_->Set("columns", UsedColumns(update, periods));
  json::Value found = {{"type", update.settings.SelectTyp},
                       {"now", {{"local", update.now.String()}, {"unix", update.now.Unix()}}},
                       {"periods", Periods(periods)}};
  // A failed selection leaves "filter" out altogether, which tells it apart from the null of a
  // selection that chose nothing.
  if (selection.ok()) {
    // No filter: no record chosen, and nothing is sent.
    found["filter"] = selection->filter ? *selection->filter : json::Value();
    if (!selection->filter) found["nothingChosen"] = true;
  }
  recorder_->Set("selection", std::move(found));
}

void UpdateTrace::Built(const platform::Result<UpdateDocuments>& documents) const {
  if (!recorder_ || !documents.ok()) return;
  // The extras stay apart from the set values here, whereas ResultOf lets an extra replace a set
  // value under the same key.
  recorder_->Set(
      "documents",
      {{"set", documents->set}, {"$inc", documents->increments}, {"extras", documents->extras}});
}

}  // namespace velmora::bll
