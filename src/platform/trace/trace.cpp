/*
 * Keeps a job's recorded steps in one JSON object under a mutex, and carries the recorder through
 * a Context under a key private to this code.
 */
#include "platform/trace/trace.h"

#include <any>

namespace platform::trace {
namespace {
constexpr const char* kKey = "platform.trace";
}

void Recorder::Set(const std::string& step, json::Value what) {
  std::lock_guard lock(mu_);
  steps_[step] = std::move(what);
}

void Recorder::Append(const std::string& step, json::Value what) {
  std::lock_guard lock(mu_);
  json::Value& list = steps_[step];
  // Anything that is not a list yet, such as a value left by Set, is replaced by an empty list.
  if (!list.is_array()) list = json::Value::array();
  list.push_back(std::move(what));
}

json::Value Recorder::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

Context Attach(const Context& ctx, std::shared_ptr<Recorder> recorder) {
  return ctx.WithValue(kKey, std::move(recorder));
}

Recorder* Find(const Context& ctx) {
  const std::any* value = ctx.Value(kKey);
  if (!value) return nullptr;
  // The pointer form of any_cast gives null for another type instead of throwing. The context
  // keeps the ownership.
  const auto* recorder = std::any_cast<std::shared_ptr<Recorder>>(value);
  return recorder ? recorder->get() : nullptr;
}

}  // namespace platform::trace
