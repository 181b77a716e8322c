#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "failure/expected.hpp"
#include "metrics/record.hpp"
#include "store/pool.hpp"
#include "store/standby/standby.hpp"

namespace store {

// Where a loop sends its catalogue reads: to its connections to the standby
// while the standby is usable, else to the primary. Without a standby every
// read goes to the primary.
struct CatalogueReads {
  Pool* primary = nullptr;
  Pool* standby = nullptr;
  StandbyHealth* health = nullptr;
  metrics::LoopMetrics* counters = nullptr;

  bool UseStandby() const { return standby != nullptr && health != nullptr && health->Usable(); }

  // After the standby failed a read or found nothing: whether the primary is
  // asked instead. A standby that could not be reached takes no more reads
  // until the monitor sees it answer again.
  bool AskPrimaryAfter(const failure::Failure& failure) const {
    if (failure.Is(failure::Kind::Unavailable) && failure.sqlState.empty()) health->Unreachable();
    return failure.Is(failure::Kind::Unavailable) || failure.NamesNoRecord();
  }
};

// Runs `read(pool)`, a read outside any transaction, on the standby when it
// is usable, and on the primary when the standby is not, was unreachable,
// cancelled the read for recovery (40001) or found nothing: a record created
// a moment ago may not have reached it yet.
template <class Read>
auto ReadCatalogue(const CatalogueReads& reads, const Read& read)
    -> decltype(read(std::declval<Pool&>())) {
  if (reads.UseStandby()) {
    metrics::CountCatalogueRead(reads.counters, metrics::ReadTarget::Standby);
    auto answer = co_await read(*reads.standby);
    if (answer || !reads.AskPrimaryAfter(answer.Error())) co_return answer;
  }
  metrics::CountCatalogueRead(reads.counters, metrics::ReadTarget::Primary);
  co_return co_await read(*reads.primary);
}

}  // namespace store
