#include "platform/flow/applied.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace platform::flow {

json::Value JobIdentity(const Job& job) {
  return json::Value{{"bpmnProcessId", job.BpmnProcessId},
                     {"elementId", job.ElementId},
                     {"elementInstanceKey", std::to_string(job.ElementInstanceKey)},
                     {"processInstanceKey", std::to_string(job.ProcessInstanceKey)}};
}

namespace {

// Deletes the records of completed jobs on a task of its own, many keys per round trip, so that a
// job never waits on it. The keys of a short while are gathered before they are sent: one wake-up
// and one round trip for many jobs, instead of a thread switch and a round trip for each. What
// cannot be deleted expires.
class Forgetter {
 public:
  // Keys waiting beyond this are dropped (they expire): a Redis out of reach must not make the
  // queue grow without bound.
  static constexpr std::size_t kMaxPending = 100000;
  // Keys deleted in one round trip; a full batch is sent at once.
  static constexpr std::size_t kBatch = 512;
  // How long the first key of a batch waits for others.
  static constexpr std::chrono::milliseconds kGather{200};
  static constexpr std::chrono::seconds kCallTimeout{5};

  explicit Forgetter(std::shared_ptr<redis::Client> redis) : redis_(std::move(redis)) {}
  ~Forgetter() { Close(std::chrono::milliseconds(0)); }

  void Add(std::string key) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (pending_.size() >= kMaxPending) {
      ++dropped_;
      return;
    }
    pending_.push_back(std::move(key));
    if (!task_.joinable()) task_ = std::thread([this] { Run(); });
    if (pending_.size() == 1 || pending_.size() == kBatch) cv_.notify_one();
  }

  void Close(std::chrono::milliseconds wait) {
    std::thread task;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      close_by_ = std::chrono::steady_clock::now() + wait;
      task = std::move(task_);
      cv_.notify_one();
    }
    if (task.joinable()) task.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
      cv_.wait_for(lock, kGather, [&] { return closed_ || pending_.size() >= kBatch; });
      if (pending_.empty()) {
        if (closed_) return;
        continue;
      }
      const bool closing = closed_;
      if (closing && std::chrono::steady_clock::now() >= close_by_) return;
      const std::size_t n = std::min(pending_.size(), kBatch);
      std::vector<std::string> keys(std::make_move_iterator(pending_.begin()),
                                    std::make_move_iterator(pending_.begin() + n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      const std::size_t dropped = std::exchange(dropped_, 0);
      Context ctx = closing ? Context::Background().WithDeadline(close_by_)
                            : Context::Background().WithTimeout(kCallTimeout);
      lock.unlock();
      Delete(ctx, keys, dropped);
      lock.lock();
    }
  }

  // One DEL per key, pipelined: a cluster routes each to its own node.
  void Delete(const Context& ctx, const std::vector<std::string>& keys, std::size_t dropped) {
    std::unique_ptr<redis::Pipeline> pipeline = redis_->NewPipeline();
    for (const std::string& key : keys) pipeline->Del({key});
    redis::Pipeline::ExecResult done = pipeline->Exec(ctx);
    if (!done.status.ok()) {
      log::Write(log::kWarning, fmt::format("删除任务执行记录错误,{}条记录将在过期后删除: {}",
                                            keys.size(), done.status.message()));
    }
    if (dropped > 0) {
      log::Write(log::kWarning,
                 fmt::format("待删除的任务执行记录过多,{}条记录将在过期后删除", dropped));
    }
  }

  const std::shared_ptr<redis::Client> redis_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
  std::chrono::steady_clock::time_point close_by_{};
  std::thread task_;
};

class RedisAppliedRecord final : public AppliedRecord {
 public:
  RedisAppliedRecord(std::shared_ptr<redis::Client> redis, std::string prefix,
                     std::chrono::seconds ttl)
      : redis_(redis), prefix_(std::move(prefix)), ttl_(ttl), forgetter_(std::move(redis)) {}

  Result<std::optional<json::Value>> Lookup(const Context& ctx, const Job& job) override {
    Result<std::string> text = redis_->Get(ctx, Key(job));
    if (!text.ok()) {
      if (IsNotFound(text.error())) return std::optional<json::Value>();
      return text.error();
    }
    Result<json::Value> record = json::Decode(*text);
    // Something else under the key (another program's value, a record cut short): not a record
    // of this job. Failing the job for it would fail it on every attempt until the key expires;
    // the job's own record replaces it.
    if (!record.ok()) {
      log::WithContext(ctx).Warnf("任务执行记录[{}]不是可读的执行记录,按无记录处理: {}", Key(job),
                                  record.error().message());
      return std::optional<json::Value>();
    }
    if (!record->is_object() || !record->contains("job") || !record->contains("result")) {
      log::WithContext(ctx).Warnf(
          "任务执行记录[{}]不是可读的执行记录,按无记录处理: 没有任务标识或结果", Key(job));
      return std::optional<json::Value>();
    }
    // Another job's record under a key the engine handed out again: not this job's.
    auto owner = record->find("job");
    auto result = record->find("result");
    if (*owner != JobIdentity(job)) return std::optional<json::Value>();
    return std::optional<json::Value>(std::move(*result));
  }

  Status Store(const Context& ctx, const Job& job, const json::Value& result) override {
    Result<std::string> text =
        json::Encode(json::Value{{"job", JobIdentity(job)}, {"result", result}});
    if (!text.ok()) return text.error();
    return redis_->Set(ctx, Key(job), *text, ttl_);
  }

  void Forget(const Job& job) override { forgetter_.Add(Key(job)); }

  void Close(std::chrono::milliseconds wait) override { forgetter_.Close(wait); }

 private:
  std::string Key(const Job& job) const { return prefix_ + std::to_string(job.Key); }

  const std::shared_ptr<redis::Client> redis_;
  const std::string prefix_;
  const std::chrono::seconds ttl_;
  Forgetter forgetter_;
};

}  // namespace

std::shared_ptr<AppliedRecord> NewRedisAppliedRecord(std::shared_ptr<redis::Client> redis,
                                                     std::string prefix, std::chrono::seconds ttl) {
  return std::make_shared<RedisAppliedRecord>(std::move(redis), std::move(prefix), ttl);
}

}  // namespace platform::flow
