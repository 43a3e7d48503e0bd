#pragma once
// What the node handler's steps found, recorded for a person who asked to see it (velmora
// explain attaches a platform::trace::Recorder to the job's context): the table, the columns the
// update and the time conditions use, the selection with each time condition and the clock
// reading its windows came from, and the update documents. On a context without a recorder it
// does nothing, and nothing the handler does depends on it.

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/trace/trace.h"
#include "velmora/bll/handler.h"
#include "velmora/bll/selection.h"
#include "velmora/bll/update.h"

namespace velmora::bll {

class UpdateTrace {
 public:
  explicit UpdateTrace(const platform::Context& ctx) : recorder_(platform::trace::Find(ctx)) {}

  // "table", "columns" and "selection" (its filter only when it was built; "nothingChosen" when
  // no record was chosen).
  void Selected(const PreparedUpdate& update, const platform::Result<Selection>& selection) const;
  // "documents", when they were built.
  void Built(const platform::Result<UpdateDocuments>& documents) const;

 private:
  platform::trace::Recorder* const recorder_;  // null: nothing is recorded
};

}  // namespace velmora::bll
