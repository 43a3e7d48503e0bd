#pragma once
// Operations of the data-access record. Each takes the project's database name after the context;
// the plain forms work on the collection "report", the ...Any forms on the collection named next.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/model/common.h"
#include "velmora/model/event_handler.h"
#include "velmora/model/velmora.h"

namespace velmora::model {

inline constexpr const char* kReportCollection = "report";

// Records and, when the query asked for one, their total count.
using QueryResult = platform::query::Found;

// Records of a stage list and their number.
struct PipelineResult {
  int64_t count = 0;
  std::vector<json::Value> records;
};

struct HandlerResult {
  int64_t count = 0;  // always 0
  std::vector<EventHandlerMongo> records;
};

// The collection handle for `database`.`collection` on the record's MongoDB client.
mongo::Collection CollectionOf(const Velmora& m, const std::string& database,
                               const std::string& collection);

Result<QueryResult> Query(const Velmora& m, const Context& ctx, const std::string& database,
                          json::Value& query);
Result<QueryResult> QueryAny(const Velmora& m, const Context& ctx, const std::string& database,
                             const std::string& collection, json::Value& query);
Result<QueryResult> QueryLimit(const Velmora& m, const Context& ctx, const std::string& database,
                               json::Value& query);
Result<QueryResult> QueryLimitAny(const Velmora& m, const Context& ctx, const std::string& database,
                                  const std::string& collection, json::Value& query);

Result<json::Value> Get(const Velmora& m, const Context& ctx, const std::string& database,
                        const std::string& id);
Result<json::Value> GetAny(const Velmora& m, const Context& ctx, const std::string& database,
                           const std::string& collection, const std::string& id);

Status Create(const Velmora& m, const Context& ctx, const std::string& database,
              json::Value& document);
Status CreateAny(const Velmora& m, const Context& ctx, const std::string& database,
                 const std::string& collection, json::Value& document);

Status Update(const Velmora& m, const Context& ctx, const std::string& database,
              const std::string& id, const json::Value& document);
Status UpdateAny(const Velmora& m, const Context& ctx, const std::string& database,
                 const std::string& collection, const std::string& id, const json::Value& document);
Status UpdateAllAny(const Velmora& m, const Context& ctx, const std::string& database,
                    const std::string& collection, const json::Value& document);

Result<PipelineResult> FindPipeline(const Velmora& m, const Context& ctx,
                                    const std::string& database, const json::Value& stages);
Result<PipelineResult> FindPipelineAny(const Velmora& m, const Context& ctx,
                                       const std::string& database, const std::string& collection,
                                       const json::Value& stages);
// Reads event-handler records.
Result<HandlerResult> FindPipelineHandler(const Velmora& m, const Context& ctx,
                                          const std::string& database,
                                          const std::string& collection, const json::Value& stages);

Status Replace(const Velmora& m, const Context& ctx, const std::string& database,
               const std::string& id, const json::Value& document);
Status ReplaceAny(const Velmora& m, const Context& ctx, const std::string& database,
                  const std::string& collection, const std::string& id,
                  const json::Value& document);

Status Delete(const Velmora& m, const Context& ctx, const std::string& database,
              const std::string& id);
Status DeleteAny(const Velmora& m, const Context& ctx, const std::string& database,
                 const std::string& collection, const std::string& id);
// On "report".
Status DeleteMany(const Velmora& m, const Context& ctx, const std::string& database,
                  const json::Value& condition);

// Inserts the documents as they are (no key rewriting) in one call; returns the number inserted.
// The database's error comes back as it is.
Result<int64_t> SaveManyWithoutConvert(const Velmora& m, const Context& ctx,
                                       const std::string& database, const std::string& collection,
                                       const std::vector<json::Value>& documents);

Status UpdateMany(const Velmora& m, const Context& ctx, const std::string& database,
                  const std::string& collection, const json::Value& condition,
                  const json::Value& update);
Status UpdateManyWithOption(const Velmora& m, const Context& ctx, const std::string& database,
                            const std::string& collection, const json::Value& condition,
                            const json::Value& update, const UpdateOptions& options);

// The count of a ready collection handle's stage list.
Result<std::optional<int64_t>> FindCount(const Velmora& m, const Context& ctx,
                                         const mongo::Collection& coll, const json::Value& stages);

// Before saving `document` as the record `id` of "report" (id empty: a new record): fails when its
// "id" is already another record's. Errors: "编号<id>已被占用",
// "查询到相关更新工作表记录.id格式类型不正确", or the query's error.
Status CheckID(const Velmora& m, const Context& ctx, const std::string& database,
               const json::Value& document, const std::string& id);
// The same for the "name": "名称<name>已被占用" for a new record,
// "更新工作表记录名称<name>已被占用" for another one's name.
Status CheckName(const Velmora& m, const Context& ctx, const std::string& database,
                 const json::Value& document, const std::string& id);

}  // namespace velmora::model
