#include "velmora/bll/handler.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/cache/table.h"
#include "platform/log/log.h"
#include "velmora/bll/selection.h"
#include "velmora/bll/update.h"

namespace velmora::bll {

namespace json = platform::json;
using platform::Result;

namespace {

namespace table = platform::cache::table;

// The tables that each table's definition sent its job on to read when it was last read, by
// project and table id.
class ExpectedReads {
 public:
  static constexpr std::size_t kMaxTables = 1024;
  static constexpr std::size_t kMaxReads = 16;

  std::vector<std::string> For(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = reads_.find(key);
    return it == reads_.end() ? std::vector<std::string>{} : it->second;
  }
  void Set(const std::string& key, const std::vector<std::string>& ids) {
    std::lock_guard lock(mu_);
    auto it = reads_.find(key);
    if (it != reads_.end() && it->second == ids) return;
    // Full: start again rather than choose one to evict. Each entry is only a hint for what to
    // read ahead; a table whose hint is gone reads its related tables one by one once and puts
    // the hint back, so an empty map costs a few sequential reads, never a wrong result.
    if (it == reads_.end() && reads_.size() >= kMaxTables) reads_.clear();
    reads_[key] = ids;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> reads_;
};

ExpectedReads& Expected() {
  static auto* expected = new ExpectedReads;
  return *expected;
}

class JobTableReads {
 public:
  JobTableReads(std::shared_ptr<platform::redis::Client> redis,
                std::shared_ptr<platform::mongo::Client> mongo)
      : redis_(std::move(redis)), mongo_(std::move(mongo)) {}
  JobTableReads(const JobTableReads&) = delete;
  JobTableReads& operator=(const JobTableReads&) = delete;
  // What this job went on to read is what the next job reading its table is expected to read.
  ~JobTableReads() {
    if (first_read_) Expected().Set(key_, later_);
  }

  Result<TableDefinition> Read(const platform::Context& ctx, const std::string& project,
                               const std::string& id) {
    if (key_.empty()) return First(ctx, project, id);
    if (project != project_) return table::Get(ctx, *redis_, mongo_, project, id);
    if (later_.size() < ExpectedReads::kMaxReads &&
        std::find(later_.begin(), later_.end(), id) == later_.end()) {
      later_.push_back(id);
    }
    auto it = ahead_.find(id);
    if (it != ahead_.end()) return it->second;
    return table::Get(ctx, *redis_, mongo_, project, id);
  }

 private:
  Result<TableDefinition> First(const platform::Context& ctx, const std::string& project,
                                const std::string& id) {
    project_ = project;
    key_ = project;
    key_.push_back('\0');
    key_ += id;
    std::vector<std::string> ids = Expected().For(key_);
    if (!ids.empty()) {
      ids.insert(ids.begin(), id);
      auto cached = table::GetCached(ctx, *redis_, project, ids);
      if (!cached.ok()) return cached.error();
      ahead_ = std::move(cached).value();
    }
    auto it = ahead_.find(id);
    Result<TableDefinition> definition =
        it != ahead_.end() ? it->second : table::Get(ctx, *redis_, mongo_, project, id);
    first_read_ = definition.ok();
    return definition;
  }

  const std::shared_ptr<platform::redis::Client> redis_;
  const std::shared_ptr<platform::mongo::Client> mongo_;
  std::string project_;
  std::string key_;  // project and table id of the first read
  bool first_read_ = false;
  std::map<std::string, Result<TableDefinition>> ahead_;
  std::vector<std::string> later_;
};

}  // namespace

TableDefinitionReader CachedTableReader(std::shared_ptr<platform::redis::Client> redis,
                                        std::shared_ptr<platform::mongo::Client> mongo) {
  auto reads = std::make_shared<JobTableReads>(std::move(redis), std::move(mongo));
  return [reads](const platform::Context& ctx, const std::string& project,
                 const std::string& table_id) { return reads->Read(ctx, project, table_id); };
}

Result<PreparedUpdate> PrepareUpdate(const platform::Context& ctx, const HandlerDeps& deps,
                                     const std::string& project,
                                     const json::Value& settings_value) {
  // A value that cannot be encoded would pass the decoder and then fail only when its document
  // is sent, after the set document was written: the job would fail with half its update
  // applied, and every retry would apply that half again.
  Result<std::string> encoded = json::Encode(settings_value);
  if (!encoded.ok()) return encoded.error();
  Result<ExtFlowSettings> settings = DecodeExtFlowSettings(settings_value);
  if (!settings.ok()) return settings.error();

  Result<TableSchema> schema =
      getTableSchemaColsNameMap(ctx, deps.read_table, project, settings->Table.ID);
  if (!schema.ok()) {
    platform::log::WithContext(ctx).Errorf("流程中解析工作表字段失败:{}", schema.error().message());
    return schema.error();
  }

  PreparedUpdate prepared;
  prepared.settings = std::move(settings).value();
  prepared.definition = std::move(schema->definition);
  prepared.columns = std::move(schema->columns);
  prepared.headers = {{std::string(platform::api::kProjectHeader), project}};
  // The job's one reading of the clock: every period window is built from it.
  prepared.now = platform::timex::Now();
  return prepared;
}

Result<json::Value> HandleUpdate(const platform::Context& ctx, const HandlerDeps& deps,
                                 const std::string& project, const json::Value& settings,
                                 std::string_view process_id) {
  Result<PreparedUpdate> prepared = PrepareUpdate(ctx, deps, project, settings);
  if (!prepared.ok()) return prepared.error();
  PreparedUpdate& job = *prepared;

  auto filter = BuildSelectionFilter(job.settings, job.columns, job.now, process_id);
  if (!filter.ok()) return filter.error();
  if (!filter.value().has_value()) return json::Value::object();  // nothing to update

  Result<UpdateDocuments> documents =
      BuildUpdateDocuments(ctx, job.settings.UpdateField, job.columns);
  if (!documents.ok()) return documents.error();
  // A result the engine will not take would leave the change applied and the job unfinished.
  if (deps.check_result) {
    if (platform::Status s = deps.check_result(ResultOf(*documents)); !s.ok()) return s.error();
  }

  return WriteUpdate(ctx, *deps.api, job.settings.Table, *job.definition, job.headers,
                     *filter.value(), std::move(documents.value()));
}

}  // namespace velmora::bll
