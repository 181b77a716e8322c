// The loop's reader handing the results that come back to their callers.

#include "store/pg/reader/read_pipeline.hpp"

#include <string>
#include <string_view>

#include "store/pg/reader/reader_link.hpp"
#include "store/pg/reader/shared_lookup.hpp"

namespace store {
namespace {

constexpr std::string_view kOrderText = "the database answered out of order";

}  // namespace

// Files one result with the oldest statement on the wire; once all its
// results are in, its caller is answered. Anything out of order means the
// connection cannot be trusted.
void ReadPipeline::Deliver(const std::shared_ptr<ReaderLink>& link, Result result) {
  const Filing filing = FileResult(link->inFlight.front(), std::move(result), link->Wire());
  if (filing == Filing::OutOfOrder) {
    Break(link, std::string(kOrderText));
    return;
  }
  if (filing == Filing::Awaiting) return;
  SentStatement done = std::move(link->inFlight.front());
  link->inFlight.pop_front();
  if (!done.lookups.empty()) {
    AnswerSharedLookup(*link, done);
  } else if (done.request != nullptr && done.skipped) {
    done.request->sent = false;
    resend_.push_back(done.request);
  } else if (done.request != nullptr) {
    done.request->answer.statementName = std::move(done.statementName);
    done.request->Answer(done.TakeAnswer(), {});
  }
  if (done.endsSync) Requeue();
  if (!queue_.empty() && link->inFlight.empty()) ScheduleFlush();
}

// A shared statement the server skipped goes again as it was; one that failed
// goes again as single lookups, so that each reports only what its own
// statement meets.
void ReadPipeline::AnswerSharedLookup(ReaderLink& link, SentStatement& done) {
  const Result result = done.TakeAnswer();
  if (!done.skipped && ShareOutRows(result.get(), done.lookups)) return;
  if (!done.skipped) Forget(done.sql, done.statementName, link.id, false);
  for (ReadRequest* request : done.lookups) {
    request->sent = false;
    if (!done.skipped) request->statement.keyed = nullptr;
    resend_.push_back(request);
  }
}

// Reads to resend go first, in their order, so each is still answered in turn.
void ReadPipeline::Requeue() {
  queue_.insert(queue_.begin(), resend_.begin(), resend_.end());
  resend_.clear();
}

}  // namespace store
