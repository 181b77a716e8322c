#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

// What the service knows of the streaming standby that may take catalogue
// reads: whether it may, and how far behind the primary it was last seen.
namespace store {

// A WAL position as PostgreSQL writes it ("16/B374D848"); nothing for any
// other text.
std::optional<std::uint64_t> ParseLsn(std::string_view text);

// The standby's lag behind the primary, told by WAL positions: the primary's
// position is noted at each sample, and the standby is as far behind as the
// oldest noted position it has not yet replayed. (The replay timestamp would
// grow while the primary is idle.) Resolution: the interval of the samples.
class LagByPosition {
 public:
  using Clock = std::chrono::steady_clock;

  // The primary was at `primary` at `now`; the standby has replayed up to
  // `replayed`. Gives the lag.
  std::chrono::milliseconds Sample(Clock::time_point now, std::uint64_t primary,
                                   std::uint64_t replayed);

 private:
  struct Noted {
    Clock::time_point at;
    std::uint64_t position;
  };
  std::deque<Noted> noted_;  // ascending in time and position
};

// The most positions noted: at one a second, a lag past ten minutes reads as
// ten minutes, far past any limit worth setting.
inline constexpr std::size_t kMaxNotedPositions = 600;

// Whether reads go to the standby, shared by every event loop: the monitor
// sets it each second, and a loop that found the standby unreachable clears
// it at once. Loads and stores only, so a request never waits on it.
class StandbyHealth {
 public:
  bool Usable() const { return usable_.load(std::memory_order_relaxed); }
  std::int64_t LagMillis() const { return lagMillis_.load(std::memory_order_relaxed); }
  void Seen(bool usable, std::int64_t lagMillis) {
    lagMillis_.store(lagMillis, std::memory_order_relaxed);
    usable_.store(usable, std::memory_order_relaxed);
  }
  void Unreachable() { usable_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> usable_{false};
  std::atomic<std::int64_t> lagMillis_{-1};
};

}  // namespace store
