// The named operations of each resource: a path and a family (client.cpp) each.

#include "platform/api/client.h"

namespace platform::api {
namespace {

// Gives the one extra parameter of the warning calls. Both values are spelled out: false yields
// archive=false and not an empty list, so the choice is stated in either case. It is handed to the
// family beside the caller's own query and is not merged into it here.
QueryParams Archive(bool archive) { return {{"archive", archive ? "true" : "false"}}; }

// Path templates: the braces of an Invoke call hold one value for each %s, in the same order, so
// {table} with "t" gives ext/ext/t. The first segment matters beyond addressing: ServiceOfURL in
// new_client.cpp reads it back from the URL to choose the request instruments, so it has to stay
// the service's name, or the request is counted under another label.
constexpr std::string_view kExtTable = "ext/ext/%s";
// Table first, then id: "t" and "7" give ext/ext/t/7. Both are plain strings, so a swapped pair
// compiles and addresses a different record. Reading, patching, replacing and deleting one record
// share this path and are told apart by the method.
constexpr std::string_view kExtRecord = "ext/ext/%s/%s";
// The fixed word comes before the table here, as in ext/ext/many/t, in the place where kExtRecord
// has the table. It serves the changes and deletions that choose their records by a query; saving
// many records has a path of its own, with the word at the end.
constexpr std::string_view kExtMany = "ext/ext/many/%s";

}  // namespace

// ---- Events.

Result<json::Value> Client::FindEventQuery(const Context& ctx, Headers& headers,
                                           const json::Value& query) {
  // From here down to the departments each member only pairs a family with a resource constant.
  // Ids, queries and data are passed on unchecked, and the family's answer or error comes back as
  // it is. What is common to all resources therefore belongs in the family, not in a wrapper.
  // headers is a non-const reference: what the callee changes in it stays changed for the caller.
  return FamilyFindQuery(ctx, headers, resources::kEvent, query);
}

Result<json::Value> Client::FindEventById(const Context& ctx, Headers& headers,
                                          const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kEvent, id);
}

// There is no id parameter: if the new event is to have an id of the caller's choosing, only data
// can carry it.
Result<json::Value> Client::SaveEvent(const Context& ctx, Headers& headers,
                                      const json::Value& data) {
  return FamilySave(ctx, headers, resources::kEvent, data);
}

// An empty id is not stopped here but goes on to the family like any other, so a caller that must
// not send such a deletion has to check the id first.
Result<json::Value> Client::DelEventById(const Context& ctx, Headers& headers,
                                         const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kEvent, id);
}

// Has the same parameters as ReplaceEventById, so calling one for the other compiles. Where the
// method is written out in this file, as for settings and work-table records, Update is PATCH,
// which changes what data names, and Replace is PUT, which puts data in place of the whole. A
// caller holding only some of the fields wants Update.
Result<json::Value> Client::UpdateEventById(const Context& ctx, Headers& headers,
                                            const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kEvent, id, data);
}

Result<json::Value> Client::ReplaceEventById(const Context& ctx, Headers& headers,
                                             const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kEvent, id, data);
}

// ---- Event handlers.

Result<json::Value> Client::FindHandlerQuery(const Context& ctx, Headers& headers,
                                             const json::Value& query) {
  return FamilyFindQuery(ctx, headers, resources::kHandler, query);
}

// Ids are plain strings, not typed by resource: an event's id given here compiles and is looked up
// among the handlers, because kHandler alone decides where the request goes.
Result<json::Value> Client::FindHandlerById(const Context& ctx, Headers& headers,
                                            const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kHandler, id);
}

Result<json::Value> Client::SaveHandler(const Context& ctx, Headers& headers,
                                        const json::Value& data) {
  return FamilySave(ctx, headers, resources::kHandler, data);
}

Result<json::Value> Client::DelHandlerById(const Context& ctx, Headers& headers,
                                           const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kHandler, id);
}

Result<json::Value> Client::UpdateHandlerById(const Context& ctx, Headers& headers,
                                              const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kHandler, id, data);
}

Result<json::Value> Client::ReplaceHandlerById(const Context& ctx, Headers& headers,
                                               const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kHandler, id, data);
}

// ---- Device models.

Result<json::Value> Client::FindModelQuery(const Context& ctx, Headers& headers,
                                           const json::Value& query) {
  // The same six operations as for events, with another constant. When a block like this is copied
  // for a new resource, the constant has to change in every body: one left behind still compiles,
  // and that member then reads or writes the other resource.
  return FamilyFindQuery(ctx, headers, resources::kModel, query);
}

Result<json::Value> Client::FindModelById(const Context& ctx, Headers& headers,
                                          const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kModel, id);
}

Result<json::Value> Client::SaveModel(const Context& ctx, Headers& headers,
                                      const json::Value& data) {
  return FamilySave(ctx, headers, resources::kModel, data);
}

Result<json::Value> Client::DelModelById(const Context& ctx, Headers& headers,
                                         const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kModel, id);
}

Result<json::Value> Client::UpdateModelById(const Context& ctx, Headers& headers,
                                            const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kModel, id, data);
}

Result<json::Value> Client::ReplaceModelById(const Context& ctx, Headers& headers,
                                             const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kModel, id, data);
}

// ---- Devices (nodes).

Result<json::Value> Client::FindNodeQuery(const Context& ctx, Headers& headers,
                                          const json::Value& query) {
  // Listing, saving, deleting, updating and replacing nodes follow the family, but reading one by
  // id does not: its path has a further segment, so FindNodeById makes its own request below.
  return FamilyFindQuery(ctx, headers, resources::kNode, query);
}

Result<json::Value> Client::SaveNode(const Context& ctx, Headers& headers,
                                     const json::Value& data) {
  return FamilySave(ctx, headers, resources::kNode, data);
}

Result<json::Value> Client::DelNodeById(const Context& ctx, Headers& headers,
                                        const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kNode, id);
}

Result<json::Value> Client::UpdateNodeById(const Context& ctx, Headers& headers,
                                           const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kNode, id, data);
}

Result<json::Value> Client::ReplaceNodeById(const Context& ctx, Headers& headers,
                                            const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kNode, id, data);
}

// ---- Settings.

Result<json::Value> Client::FindSettingQuery(const Context& ctx, Headers& headers,
                                             const json::Value& query) {
  // Finding, saving and deleting follow the family here. Changing and replacing a setting take no
  // id and are written out further down.
  return FamilyFindQuery(ctx, headers, resources::kSetting, query);
}

Result<json::Value> Client::FindSettingById(const Context& ctx, Headers& headers,
                                            const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kSetting, id);
}

Result<json::Value> Client::SaveSetting(const Context& ctx, Headers& headers,
                                        const json::Value& data) {
  return FamilySave(ctx, headers, resources::kSetting, data);
}

// Deleting does need the id as an argument, unlike UpdateSettingById and ReplaceSettingById, which
// are given data alone.
Result<json::Value> Client::DelSettingById(const Context& ctx, Headers& headers,
                                           const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kSetting, id);
}

// ---- Work-table definitions.

Result<json::Value> Client::FindTableQuery(const Context& ctx, Headers& headers,
                                           const json::Value& query) {
  // These members act on the definition of a work table. The records kept in the table are reached
  // through the Ext members below, which take the table and, for a single record, that record's
  // id.
  return FamilyFindQuery(ctx, headers, resources::kTable, query);
}

Result<json::Value> Client::FindTableById(const Context& ctx, Headers& headers,
                                          const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kTable, id);
}

Result<json::Value> Client::SaveTable(const Context& ctx, Headers& headers,
                                      const json::Value& data) {
  return FamilySave(ctx, headers, resources::kTable, data);
}

// Expects the id of the definition, where DelExtAll takes the table and addresses its records. One
// request is made for the definition; nothing here goes on to delete the records as well.
Result<json::Value> Client::DelTableById(const Context& ctx, Headers& headers,
                                         const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kTable, id);
}

Result<json::Value> Client::UpdateTableById(const Context& ctx, Headers& headers,
                                            const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kTable, id, data);
}

Result<json::Value> Client::ReplaceTableById(const Context& ctx, Headers& headers,
                                             const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kTable, id, data);
}

// ---- Users.

Result<json::Value> Client::FindUserQuery(const Context& ctx, Headers& headers,
                                          const json::Value& query) {
  return FamilyFindQuery(ctx, headers, resources::kUser, query);
}

Result<json::Value> Client::FindUserById(const Context& ctx, Headers& headers,
                                         const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kUser, id);
}

// data is const and goes to the family just as the caller built it, so its fields must already
// have the form the platform expects.
Result<json::Value> Client::SaveUser(const Context& ctx, Headers& headers,
                                     const json::Value& data) {
  return FamilySave(ctx, headers, resources::kUser, data);
}

Result<json::Value> Client::DelUserById(const Context& ctx, Headers& headers,
                                        const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kUser, id);
}

Result<json::Value> Client::UpdateUserById(const Context& ctx, Headers& headers,
                                           const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kUser, id, data);
}

Result<json::Value> Client::ReplaceUserById(const Context& ctx, Headers& headers,
                                            const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kUser, id, data);
}

// ---- Gateways.

Result<json::Value> Client::FindGatewayQuery(const Context& ctx, Headers& headers,
                                             const json::Value& query) {
  return FamilyFindQuery(ctx, headers, resources::kGateway, query);
}

// Finds one gateway by its own id. FindGatewayByType also takes a single string, so the compiler
// cannot tell an id from a type when the wrong one of the two is called.
Result<json::Value> Client::FindGatewayById(const Context& ctx, Headers& headers,
                                            const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kGateway, id);
}

Result<json::Value> Client::SaveGateway(const Context& ctx, Headers& headers,
                                        const json::Value& data) {
  return FamilySave(ctx, headers, resources::kGateway, data);
}

Result<json::Value> Client::DelGatewayById(const Context& ctx, Headers& headers,
                                           const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kGateway, id);
}

Result<json::Value> Client::UpdateGatewayById(const Context& ctx, Headers& headers,
                                              const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kGateway, id, data);
}

Result<json::Value> Client::ReplaceGatewayById(const Context& ctx, Headers& headers,
                                               const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kGateway, id, data);
}

// ---- Logs.

Result<json::Value> Client::FindLogQuery(const Context& ctx, Headers& headers,
                                         const json::Value& query) {
  return FamilyFindQuery(ctx, headers, resources::kLog, query);
}

Result<json::Value> Client::FindLogById(const Context& ctx, Headers& headers,
                                        const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kLog, id);
}

// A log is a resource on the platform like the others: this makes a request that can fail and
// returns its result, and is not the process's own logging.
Result<json::Value> Client::SaveLog(const Context& ctx, Headers& headers, const json::Value& data) {
  return FamilySave(ctx, headers, resources::kLog, data);
}

Result<json::Value> Client::DelLogById(const Context& ctx, Headers& headers,
                                       const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kLog, id);
}

Result<json::Value> Client::UpdateLogById(const Context& ctx, Headers& headers,
                                          const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kLog, id, data);
}

Result<json::Value> Client::ReplaceLogById(const Context& ctx, Headers& headers,
                                           const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kLog, id, data);
}

// ---- Flows.

Result<json::Value> Client::FindFlowQuery(const Context& ctx, Headers& headers,
                                          const json::Value& query) {
  return FamilyFindQuery(ctx, headers, resources::kFlow, query);
}

Result<json::Value> Client::FindFlowById(const Context& ctx, Headers& headers,
                                         const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kFlow, id);
}

// A flow and a flow task are separate resources with a constant each. This call concerns the flow;
// nothing here goes on to save its tasks, which have SaveFlowTask.
Result<json::Value> Client::SaveFlow(const Context& ctx, Headers& headers,
                                     const json::Value& data) {
  return FamilySave(ctx, headers, resources::kFlow, data);
}

Result<json::Value> Client::DelFlowById(const Context& ctx, Headers& headers,
                                        const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kFlow, id);
}

Result<json::Value> Client::UpdateFlowById(const Context& ctx, Headers& headers,
                                           const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kFlow, id, data);
}

Result<json::Value> Client::ReplaceFlowById(const Context& ctx, Headers& headers,
                                            const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kFlow, id, data);
}

// ---- System variables.

Result<json::Value> Client::FindSystemVariableQuery(const Context& ctx, Headers& headers,
                                                    const json::Value& query) {
  // One of two overloads, chosen by the type of the query: a json::Value comes here and gets the
  // raw answer back, while a query::QueryOption goes to the overload further down, which uses the
  // same family and resource but parses the answer into SystemVariable objects.
  return FamilyFindQuery(ctx, headers, resources::kSystemVariable, query);
}

Result<json::Value> Client::FindSystemVariableById(const Context& ctx, Headers& headers,
                                                   const std::string& id) {
  return FamilyFindById(ctx, headers, resources::kSystemVariable, id);
}

Result<json::Value> Client::SaveSystemVariable(const Context& ctx, Headers& headers,
                                               const json::Value& data) {
  return FamilySave(ctx, headers, resources::kSystemVariable, data);
}

Result<json::Value> Client::DelSystemVariableById(const Context& ctx, Headers& headers,
                                                  const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kSystemVariable, id);
}

Result<json::Value> Client::UpdateSystemVariableById(const Context& ctx, Headers& headers,
                                                     const std::string& id,
                                                     const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kSystemVariable, id, data);
}

Result<json::Value> Client::ReplaceSystemVariableById(const Context& ctx, Headers& headers,
                                                      const std::string& id,
                                                      const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kSystemVariable, id, data);
}

// ---- Flow tasks.

Result<json::Value> Client::FindFlowTaskQuery(const Context& ctx, Headers& headers,
                                              const json::Value& query) {
  return FamilyFindQuery(ctx, headers, resources::kFlowTask, query);
}

Result<json::Value> Client::SaveFlowTask(const Context& ctx, Headers& headers,
                                         const json::Value& data) {
  return FamilySave(ctx, headers, resources::kFlowTask, data);
}

// The id is the task's own and not that of the flow it belongs to; as both are strings, passing
// the flow's id compiles and asks for the wrong deletion.
Result<json::Value> Client::DelFlowTaskById(const Context& ctx, Headers& headers,
                                            const std::string& id) {
  return FamilyDelById(ctx, headers, resources::kFlowTask, id);
}

Result<json::Value> Client::UpdateFlowTaskById(const Context& ctx, Headers& headers,
                                               const std::string& id, const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kFlowTask, id, data);
}

Result<json::Value> Client::ReplaceFlowTaskById(const Context& ctx, Headers& headers,
                                                const std::string& id, const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kFlowTask, id, data);
}

// ---- Departments.

Result<json::Value> Client::FindDepartmentById(const Context& ctx, Headers& headers,
                                               const std::string& id) {
  // The one operation on departments in this file: a department is read by id, and nothing here
  // lists or changes them.
  return FamilyFindById(ctx, headers, resources::kDepartment, id);
}

// ---- Members that differ from their family.

Result<json::Value> Client::FindNodeById(const Context& ctx, Headers& headers,
                                         const std::string& id) {
  // With id "n1" the path is core/node/_id/n1. After the path and its values Invoke takes the
  // query and then the body, both as pointers, with nullptr for none. The two have the same type,
  // so a swapped pair compiles and sends a filter as the body or the data as the query.
  return Invoke(ctx, headers, Method::kGet, Service::kCore, "core/node/_id/%s", {id}, nullptr,
                nullptr);
}
// The id fills the path core/node/tag/%s, so "n1" gives core/node/tag/n1. The answer is returned
// as raw JSON, and its shape is left to the caller to check.
Result<json::Value> Client::FindTagsById(const Context& ctx, Headers& headers,
                                         const std::string& id) {
  return Invoke(ctx, headers, Method::kGet, Service::kCore, "core/node/tag/%s", {id}, nullptr,
                nullptr);
}
// In spite of the name there is no id: the PATCH goes to the base path of the settings with no
// values to fill in, so whatever tells which setting is meant has to be inside data.
Result<json::Value> Client::UpdateSettingById(const Context& ctx, Headers& headers,
                                              const json::Value& data) {
  return Invoke(ctx, headers, Method::kPatch, Service::kCore, resources::kSetting.base, {}, nullptr,
                &data);
}
// Addresses the same path as UpdateSettingById, again with data alone; only PUT in place of PATCH
// makes it a replacement, so data should hold the whole setting and not just the changed fields.
Result<json::Value> Client::ReplaceSettingById(const Context& ctx, Headers& headers,
                                               const json::Value& data) {
  return Invoke(ctx, headers, Method::kPut, Service::kCore, resources::kSetting.base, {}, nullptr,
                &data);
}
// The word gateway stands twice in the path for two reasons: first as the service, then as the
// resource within it. A type "x" gives gateway/gateway/type/x, and the choice is made by the path,
// with no query.
Result<json::Value> Client::FindGatewayByType(const Context& ctx, Headers& headers,
                                              const std::string& type) {
  return Invoke(ctx, headers, Method::kGet, Service::kGateway, "gateway/gateway/type/%s", {type},
                nullptr, nullptr);
}

// The warning calls follow their family but add the archive parameter. Its place among the
// arguments varies: before the query here, after the id in the calls by id, and after data in
// SaveWarn.
Result<json::Value> Client::FindWarnQuery(const Context& ctx, Headers& headers, bool archive,
                                          const json::Value& query) {
  return FamilyFindQuery(ctx, headers, resources::kWarn, query, Archive(archive));
}
Result<json::Value> Client::FindWarnById(const Context& ctx, Headers& headers,
                                         const std::string& id, bool archive) {
  return FamilyFindById(ctx, headers, resources::kWarn, id, Archive(archive));
}
// The flag goes along with the id, so a deletion states archive=true or archive=false too. Nothing
// here tries the other value when the warning is not found.
Result<json::Value> Client::DelWarnById(const Context& ctx, Headers& headers, const std::string& id,
                                        bool archive) {
  return FamilyDelById(ctx, headers, resources::kWarn, id, Archive(archive));
}
Result<json::Value> Client::SaveWarn(const Context& ctx, Headers& headers, const json::Value& data,
                                     bool archive) {
  return FamilySave(ctx, headers, resources::kWarn, data, Archive(archive));
}
// The arguments change order on the way: the caller gives archive before data, while the family
// takes data first and the extra parameter last.
Result<json::Value> Client::UpdateWarnById(const Context& ctx, Headers& headers,
                                           const std::string& id, bool archive,
                                           const json::Value& data) {
  return FamilyUpdateById(ctx, headers, resources::kWarn, id, data, Archive(archive));
}
Result<json::Value> Client::ReplaceWarnById(const Context& ctx, Headers& headers,
                                            const std::string& id, bool archive,
                                            const json::Value& data) {
  return FamilyReplaceById(ctx, headers, resources::kWarn, id, data, Archive(archive));
}

// Runs the same request as the JSON overload and then turns the answer into objects. The outcome
// is all or nothing: either every item was parsed, in the order of the answer, or an error is
// returned and no partial list.
Result<std::vector<SystemVariable>> Client::FindSystemVariableQuery(
    const Context& ctx, Headers& headers, const query::QueryOption& query) {
  Result<json::Value> answer =
      FamilyFindQuery(ctx, headers, resources::kSystemVariable, query.ToJSON());
  // A failed request ends here with its own error, before the answer is looked into: there is no
  // value to read in a failed Result.
  if (!answer.ok()) return answer.error();
  std::vector<SystemVariable> out;
  // A null answer means no matches and is a success with an empty list, the same outcome as an
  // empty array, for which the loop below does not run. Without this line the array check would
  // turn null into an error.
  if (answer->is_null()) return out;
  // Anything else that is not an array is refused, a lone object too: it is not taken as a list of
  // one. The message names the kind of value that came, which helps when the platform answers with
  // something unexpected.
  if (!answer->is_array()) {
    return Errorf("json: cannot unmarshal {} into a list of SystemVariable",
                  json::TypeName(*answer));
  }
  for (const json::Value& item : *answer) {
    Result<SystemVariable> v = SystemVariable::FromJSON(item);
    // One bad item fails the whole call: if the second of three cannot be parsed, the first is
    // dropped with out and the third is never tried. The caller thus cannot take a shortened list
    // for a full one.
    if (!v.ok()) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

// ---- Records of a work table.

Result<json::Value> Client::FindExtQuery(const Context& ctx, Headers& headers,
                                         const std::string& table, const json::Value& query) {
  // The query chooses the records and the path names only the table. SaveExt uses the very same
  // path, so the method is what separates reading from writing here.
  return Invoke(ctx, headers, Method::kGet, Service::kExt, kExtTable, {table}, &query, nullptr);
}
Result<json::Value> Client::FindExtById(const Context& ctx, Headers& headers,
                                        const std::string& table, const std::string& id) {
  return Invoke(ctx, headers, Method::kGet, Service::kExt, kExtRecord, {table, id}, nullptr,
                nullptr);
}
Result<json::Value> Client::SaveExt(const Context& ctx, Headers& headers, const std::string& table,
                                    const json::Value& data) {
  return Invoke(ctx, headers, Method::kPost, Service::kExt, kExtTable, {table}, nullptr, &data);
}
// Here the word many follows the table, ext/ext/t/many, so kExtMany, which gives ext/ext/many/t,
// cannot be used. data goes out whole in one request and is not split, however many records it
// holds.
Result<json::Value> Client::SaveManyExt(const Context& ctx, Headers& headers,
                                        const std::string& table, const json::Value& data) {
  return Invoke(ctx, headers, Method::kPost, Service::kExt, "ext/ext/%s/many", {table}, nullptr,
                &data);
}
// PATCH on the path of one record: the id is taken from the path, and data is the body with the
// fields to change. ReplaceExtById differs in the method alone.
Result<json::Value> Client::UpdateExtById(const Context& ctx, Headers& headers,
                                          const std::string& table, const std::string& id,
                                          const json::Value& data) {
  return Invoke(ctx, headers, Method::kPatch, Service::kExt, kExtRecord, {table, id}, nullptr,
                &data);
}
Result<json::Value> Client::ReplaceExtById(const Context& ctx, Headers& headers,
                                           const std::string& table, const std::string& id,
                                           const json::Value& data) {
  return Invoke(ctx, headers, Method::kPut, Service::kExt, kExtRecord, {table, id}, nullptr, &data);
}
Result<json::Value> Client::DelExtById(const Context& ctx, Headers& headers,
                                       const std::string& table, const std::string& id) {
  return Invoke(ctx, headers, Method::kDelete, Service::kExt, kExtRecord, {table, id}, nullptr,
                nullptr);
}
// Sends DELETE to the path of the table itself, with neither query nor body, so nothing narrows it
// down. To delete only chosen records use DelManyExt, or DelExtById for one.
Result<json::Value> Client::DelExtAll(const Context& ctx, Headers& headers,
                                      const json::Value& table) {
  // The table arrives as JSON. A string is taken as it is, because dumping it would put its
  // quotation marks into the path: "t" has to give ext/ext/t. Any other value is written out as
  // JSON text, so the number 12 becomes 12 and null becomes the word null; neither is refused
  // here.
  std::string name = table.is_string() ? table.get<std::string>() : json::Dump(table);
  return Invoke(ctx, headers, Method::kDelete, Service::kExt, kExtTable, {name}, nullptr, nullptr);
}
// The only call here that passes both a query and a body: query chooses the records and data is
// the change made to them. Both are json::Value, so swapping them at a call compiles and sends the
// change as the filter.
Result<json::Value> Client::UpdateManyExt(const Context& ctx, Headers& headers,
                                          const std::string& table, const json::Value& query,
                                          const json::Value& data) {
  return Invoke(ctx, headers, Method::kPatch, Service::kExt, kExtMany, {table}, &query, &data);
}
// The filter goes as the query and there is no body. An empty filter is not stopped here; which
// records it then covers is for the service to decide, so callers should check it beforehand.
Result<json::Value> Client::DelManyExt(const Context& ctx, Headers& headers,
                                       const std::string& table, const json::Value& query) {
  return Invoke(ctx, headers, Method::kDelete, Service::kExt, kExtMany, {table}, &query, nullptr);
}

// ---- Measured data and driver commands.

Result<json::Value> Client::GetLatest(const Context& ctx, Headers& headers,
                                      const json::Value& query) {
  return Invoke(ctx, headers, Method::kGet, Service::kCore, "core/data/latest", {}, &query,
                nullptr);
}
// Puts the same kind of question as GetLatest to the same path, but carries it in the body, where
// the length of a URL is no limit. The method matters behind ReadOnlyTransport: it forwards
// GetLatest, while this POST is not sent and gets the empty answer with status 200.
Result<json::Value> Client::PostLatest(const Context& ctx, Headers& headers,
                                       const json::Value& query) {
  return Invoke(ctx, headers, Method::kPost, Service::kCore, "core/data/latest", {}, nullptr,
                &query);
}
Result<json::Value> Client::GetQuery(const Context& ctx, Headers& headers,
                                     const json::Value& query) {
  return Invoke(ctx, headers, Method::kGet, Service::kCore, "core/data/query", {}, &query, nullptr);
}
// The POST form of GetQuery: here query is the body, hence the last argument, and the place of the
// URL query stays null. ReadOnlyTransport withholds this one too, although it asks for data.
Result<json::Value> Client::PostQuery(const Context& ctx, Headers& headers,
                                      const json::Value& query) {
  return Invoke(ctx, headers, Method::kPost, Service::kCore, "core/data/query", {}, nullptr,
                &query);
}
// The id sits in the middle of the path: "d1" gives driver/driver/d1/command. The command itself
// is in data, and the result tells how the request went, so what it says about the device depends
// on the driver service.
Result<json::Value> Client::ChangeCommand(const Context& ctx, Headers& headers,
                                          const std::string& id, const json::Value& data) {
  return Invoke(ctx, headers, Method::kPost, Service::kDriver, "driver/driver/%s/command", {id},
                nullptr, &data);
}
// No id goes into the path, so the targets of the commands have to be named inside data. The batch
// is one request with one result; nothing here splits it or reports on single commands.
Result<json::Value> Client::BatchCommand(const Context& ctx, Headers& headers,
                                         const json::Value& data) {
  return Invoke(ctx, headers, Method::kPost, Service::kDriver, "driver/driver/batchRun", {},
                nullptr, &data);
}

}  // namespace platform::api
