/*
 * Walks a query's rows by key, one statement per page. Start loads the first page, NextReady hands
 * out its rows, and Next loads another only when that one runs dry. The two parameters the
 * constructor appends carry the position between pages. Once failure_ is set it stays set, and
 * neither method gives out another row.
 */
#include "store/row_stream.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "store/pg/store_log.hpp"
#include "store/run.hpp"
#include "store/sqlstate.hpp"

namespace store {
namespace asio = boost::asio;

RowStream::RowStream(Pool& pool, StreamedQuery query, std::source_location where)
    : pool_(pool),
      sql_(std::move(query.pageSql)),
      keyColumn_(std::move(query.keyColumn)),
      params_(std::move(query.params)),
      planPerRun_(query.planPerRun),
      where_(where) {
  params_.push_back(BindValue(std::int64_t{0}));  // keys start at 1
  params_.push_back(BindValue(std::int64_t{kPageRows + 1}));
}

asio::awaitable<failure::Expected<>> RowStream::Start() { co_return co_await ReadPage(); }

int RowStream::RowsOnPage() const {
  return page_ == nullptr ? 0 : std::min(PQntuples(page_.get()), kPageRows);
}

// The page after the last key given out, in place of the one used up.
asio::awaitable<failure::Expected<>> RowStream::ReadPage() {
  // Frees the old result before the wait, so rows handed out from it end here.
  page_.reset();
  pageRow_ = 0;
  morePages_ = false;
  const RunMode mode = planPerRun_ ? RunMode::Search : RunMode::Lookup;
  Outcome outcome = co_await Run(pool_, sql_, params_, mode, nullptr, where_);
  if (!outcome.done) {  // logged and counted by Run
    failure_ = outcome.done.Error();
    co_return outcome.done;
  }
  page_ = std::move(outcome.result);
  // With 1001 rows, indexes 0 to 999 are given out and the extra one only shows that more follow.
  if (PQntuples(page_.get()) <= kPageRows) co_return failure::Expected<>();

  // The next page starts after the last row this one gives out.
  const int column = PQfnumber(page_.get(), keyColumn_.c_str());
  std::int64_t last = 0;
  if (column < 0 || !ReadValue(ColumnText(PQgetvalue(page_.get(), kPageRows - 1, column)), last)) {
    Refuse(failure::Fault("a page of the listing has no key in column " + keyColumn_));
    co_return *failure_;
  }
  // The key slot is next to last, as the constructor appended it; the page size stays behind it.
  params_[params_.size() - 2] = BindValue(last);
  morePages_ = true;
  co_return failure::Expected<>();
}

Row RowStream::NextReady() {
  if (failure_ || pageRow_ >= RowsOnPage()) return {};
  return {page_.get(), pageRow_++};
}

asio::awaitable<Row> RowStream::Next() {
  while (!failure_) {
    if (const Row row = NextReady()) co_return row;
    if (!morePages_) break;
    // The returned failure can be dropped: ReadPage also keeps it in failure_, which ends the
    // loop.
    co_await ReadPage();
  }
  co_return Row{};
}

void RowStream::Refuse(failure::Failure failure) {
  log::ErrorMessage(where_, failure.text);
  failure_ = std::move(failure);
}

}  // namespace store
