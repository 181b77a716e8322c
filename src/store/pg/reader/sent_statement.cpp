#include "store/pg/reader/sent_statement.hpp"

namespace store {
namespace {

// False when `result` is not what the statement's stage waits for.
bool Take(SentStatement& statement, Result result, PipelineWire wire) {
  const bool isEnd = result == nullptr;
  switch (statement.stage) {
    case ResultStage::Prepare:
      if (isEnd) return false;
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        wire.ForgetNamed(statement.sql, statement.statementName);
        if (PQresultStatus(result.get()) == PGRES_PIPELINE_ABORTED) {
          statement.skipped = true;
        } else {
          statement.prepareError = std::move(result);
        }
      }
      return true;
    case ResultStage::PrepareEnd:
    case ResultStage::StatementEnd:
      return isEnd;
    case ResultStage::Statement:
      if (isEnd) return false;
      // Skipped after an earlier read failed; after its own failed prepare it
      // is answered with that failure instead.
      if (!statement.prepareError && PQresultStatus(result.get()) == PGRES_PIPELINE_ABORTED) {
        statement.skipped = true;
      }
      statement.result = std::move(result);
      return true;
    case ResultStage::Sync:
      return !isEnd && PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC;
  }
  return false;
}

}  // namespace

Filing FileResult(SentStatement& statement, Result result, PipelineWire wire) {
  if (!Take(statement, std::move(result), wire)) return Filing::OutOfOrder;
  const bool last = statement.stage == ResultStage::Sync ||
                    (statement.stage == ResultStage::StatementEnd && !statement.endsSync);
  if (last) return Filing::Complete;
  statement.stage = static_cast<ResultStage>(static_cast<int>(statement.stage) + 1);
  return Filing::Awaiting;
}

}  // namespace store
