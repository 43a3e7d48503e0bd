#pragma once
// What one job did, step by step, for a person who asked to see it (the explain command): the
// steps of a job's road that have something to show add it to the recorder attached to the job's
// context. A context without a recorder costs a step one lookup and nothing else; nothing the
// job does depends on whether it is recorded.

#include <memory>
#include <mutex>
#include <string>

#include "platform/base/context.h"
#include "platform/json/json.h"

namespace platform::trace {

class Recorder {
 public:
  // Records `what` as the step's one value (a later Set replaces it).
  void Set(const std::string& step, json::Value what);
  // Adds `what` to the step's list, in the order added.
  void Append(const std::string& step, json::Value what);
  // Every step recorded: step → its value or its list.
  json::Value Steps() const;

 private:
  mutable std::mutex mu_;
  json::Value steps_ = json::Value::object();
};

// `ctx` with `recorder` attached.
Context Attach(const Context& ctx, std::shared_ptr<Recorder> recorder);

// The recorder attached to `ctx` or to a context it derives from; null when there is none.
Recorder* Find(const Context& ctx);

}  // namespace platform::trace
