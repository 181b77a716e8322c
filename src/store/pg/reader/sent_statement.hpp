#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/pg/pg_connection.hpp"
#include "store/pg/reader/pipeline_wire.hpp"

namespace store {

struct ReadRequest;

// The results of one statement on the wire, in the order they come: [its
// prepare, that one's end,] the statement, its end, and the sync point when
// the statement ends its sync group.
enum class ResultStage { Prepare, PrepareEnd, Statement, StatementEnd, Sync };

// One statement on the wire and what its results have said so far.
struct SentStatement {
  ReadRequest* request;  // nullptr for a DEALLOCATE nobody waits for
  ResultStage stage;
  std::string_view sql;
  Result prepareError;
  Result result;
  bool endsSync = true;  // the last statement of its sync group
  bool skipped = false;  // the server skipped it after an earlier failure
  // Lookups by key answered together by one statement of their shared form;
  // `request` is then nullptr.
  std::vector<ReadRequest*> lookups{};
  std::string statementName{};  // the server-side name it runs under; empty when unnamed

  // A statement that failed to prepare reports that failure, not the abort
  // that followed.
  Result TakeAnswer() { return prepareError ? std::move(prepareError) : std::move(result); }
};

enum class Filing { Awaiting, Complete, OutOfOrder };

// Files the next result of `statement` (nullptr: the end of one) and tells
// whether all its results are in. A statement whose prepare failed is
// forgotten on `wire`, so that it is prepared afresh next time.
Filing FileResult(SentStatement& statement, Result result, PipelineWire wire);

}  // namespace store
