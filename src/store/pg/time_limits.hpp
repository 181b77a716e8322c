#pragma once

#include <chrono>

namespace store {

using Millis = std::chrono::milliseconds;

// How long the store waits for the database before it calls it unavailable.
// Each can be shortened or lengthened through the environment (see README).
inline constexpr Millis kDefaultConnectTimeout{5'000};
// Long enough to ride out a burst of traffic larger than the pool.
inline constexpr Millis kDefaultPoolWait{10'000};
// Long enough that a brief migration lock is waited out rather than failed.
inline constexpr Millis kDefaultLockTimeout{10'000};
inline constexpr Millis kDefaultStatementTimeout{30'000};
// A read on the loop's reader, which every other read of the loop waits
// behind: far less than a statement on a connection of its own gets. A
// lookup, a page or a search through an index takes milliseconds.
inline constexpr Millis kDefaultReadTimeout{1'000};
// The start-up migration's statements: building an index over a large table
// takes long, and lock waits stay bounded by the lock time-out all the same.
inline constexpr Millis kMigrationStatementTimeout{3'600'000};
// The server enforces the statement time-out; the client gives up this much
// later, so a server that stopped answering altogether is noticed too.
inline constexpr Millis kAnswerGrace{2'000};

struct TimeLimits {
  Millis connect = kDefaultConnectTimeout;      // name resolution excluded
  Millis poolWait = kDefaultPoolWait;           // for a connection of the loop's pool
  Millis lockWait = kDefaultLockTimeout;        // the server's lock_timeout
  Millis statement = kDefaultStatementTimeout;  // the server's statement_timeout
  Millis read = kDefaultReadTimeout;            // the same on the loop's reader

  Millis Answer() const { return statement + kAnswerGrace; }
};

}  // namespace store
