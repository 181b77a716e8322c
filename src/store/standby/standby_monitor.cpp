/*
 * Samples the WAL positions of both servers and turns each pair into the usable flag and lag that
 * StandbyHealth holds. One LagByPosition serves the whole watch, because the lag comes from
 * comparing a replayed position with those noted in earlier rounds. A round in which only the
 * primary fails changes neither.
 */
#include "store/standby/standby_monitor.hpp"

#include <optional>
#include <source_location>

#include "runtime/periodic.hpp"
#include "store/run.hpp"

namespace store {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kPrimaryPosition = "SELECT pg_current_wal_lsn()::text";
constexpr std::string_view kReplayedPosition =
    "SELECT pg_last_wal_replay_lsn()::text, pg_is_in_recovery()";

// The position in the first column of a one-row answer.
std::optional<std::uint64_t> PositionOf(const Outcome& outcome) {
  // The replay position is NULL on a server that has replayed nothing in recovery.
  if (!outcome.done || outcome.rows != 1 || PQgetisnull(outcome.result.get(), 0, 0)) {
    return std::nullopt;
  }
  return ParseLsn(PQgetvalue(outcome.result.get(), 0, 0));
}

// A promoted server still reports its last replayed position, so the position alone does not prove
// it is a standby.
bool InRecovery(const Outcome& outcome) {
  return outcome.done && outcome.rows == 1 && PQnfields(outcome.result.get()) == 2 &&
         PQgetvalue(outcome.result.get(), 0, 1)[0] == 't';
}

// One look at both servers; tells `health` what it saw.
asio::awaitable<void> CheckOnce(Pool& primary, Pool& standby, StandbyHealth& health,
                                std::chrono::milliseconds maxLag, LagByPosition& lag) {
  const auto where = std::source_location::current();
  // The primary is asked first: WAL written between the two queries then does not count as lag.
  const Outcome primaryAt =
      co_await Run(primary, kPrimaryPosition, {}, RunMode::Lookup, nullptr, where);
  const Outcome replayed =
      co_await Run(standby, kReplayedPosition, {}, RunMode::Lookup, nullptr, where);
  const std::optional<std::uint64_t> primaryPosition = PositionOf(primaryAt);
  const std::optional<std::uint64_t> replayedPosition = PositionOf(replayed);
  if (!replayedPosition || !InRecovery(replayed)) {
    // The -1 stands for a lag that is not known.
    health.Seen(false, -1);
  } else if (primaryPosition) {
    const std::chrono::milliseconds behind =
        lag.Sample(std::chrono::steady_clock::now(), *primaryPosition, *replayedPosition);
    health.Seen(behind <= maxLag, behind.count());
  }
}

}  // namespace

asio::awaitable<void> WatchStandby(Pool& primary, Pool& standby, StandbyHealth& health,
                                   std::chrono::milliseconds maxLag,
                                   const std::atomic<bool>& draining) {
  // Lives in this coroutine's frame, which outlasts the awaited loop, so the lambda may hold it by
  // reference.
  LagByPosition lag;
  const auto check = [&] { return CheckOnce(primary, standby, health, maxLag, lag); };
  co_await runtime::Periodically(std::chrono::seconds(0), kStandbyCheckInterval, draining, check);
}

}  // namespace store
