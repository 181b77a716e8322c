#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/server_limits.hpp"
#include "limits/auth_limits.hpp"
#include "operators/addresses.hpp"
#include "store/pg/pg_connection.hpp"
#include "webhooks/settings.hpp"

namespace config {

// The settings read from the environment after .env has filled it in. An
// unset setting reads as empty text.
inline constexpr std::int64_t kDefaultKeyLifetimeHours = 24;
inline constexpr std::int64_t kMaxKeyLifetimeHours = 8760;  // a year
inline constexpr std::int64_t kDefaultReadMaxLagMs = 1000;
inline constexpr std::uint64_t kDefaultRequestBodyMemoryMb = 256;
// A terabyte: far past any machine this runs on, so surely a slip of the finger.
inline constexpr std::uint64_t kMaxRequestBodyMemoryMb = 1024UL * 1024;
inline constexpr std::uint64_t kBytesPerMb = 1024UL * 1024;
inline constexpr std::size_t kDefaultHoldSeconds = 900;
inline constexpr std::size_t kMaxHoldSeconds = 86'400;  // a day
inline constexpr std::size_t kDefaultHoldsPerUser = 5;
inline constexpr std::size_t kMaxHoldsPerUser = 1000;

struct Settings {
  std::string dbHost;
  std::string dbPort;
  std::string dbUser;
  std::string dbPassword;
  std::string dbName;
  std::string jwtSecret;
  // DB_POOL_SIZE: the most connections the process holds to the database
  // (and, apart, to the standby); unset, service::PlanLoops chooses.
  std::optional<std::size_t> dbPoolSize;
  // EVENT_LOOPS: how many event loops to run; unset, one per usable CPU.
  std::optional<std::size_t> eventLoops;
  // DB_CONNECT_TIMEOUT_MS, DB_POOL_WAIT_MS, DB_LOCK_TIMEOUT_MS, DB_STATEMENT_TIMEOUT_MS,
  // DB_READ_TIMEOUT_MS.
  store::TimeLimits limits;
  // DB_PREPARED_STATEMENTS: off behind a transaction-pooling PgBouncer.
  bool preparedStatements = true;
  // IDEMPOTENCY_KEY_TTL_HOURS: how long the answer to an Idempotency-Key is kept.
  std::chrono::hours keyLifetime{kDefaultKeyLifetimeHours};
  // DB_READ_HOST, DB_READ_PORT: a streaming standby for catalogue reads, with
  // the primary's user, password and database; no host: reads use the primary.
  std::string dbReadHost;
  std::string dbReadPort;
  // DB_READ_MAX_LAG_MS: past this lag behind the primary the standby is skipped.
  std::chrono::milliseconds readMaxLag{kDefaultReadMaxLagMs};
  // DB_DIRECT_HOST, DB_DIRECT_PORT: where the migration connects, bypassing a
  // pooler in front of the primary; unset, DB_HOST and DB_PORT.
  std::string dbDirectHost;
  std::string dbDirectPort;
  // HTTP_SEND_TIMEOUT_MS: how long a client may take to receive each write of
  // an answer before its connection is cut off.
  std::chrono::milliseconds sendTimeout{http::server_limits::kDefaultSendTimeout};
  // AUTH_RATE_PER_MINUTE, AUTH_RATE_BURST, LOGIN_FAILURES_PER_EMAIL and
  // TRUSTED_PROXIES: the limits on sign-up and login, all off by default.
  limits::AuthLimitSettings authLimits;
  // REQUEST_BODY_MEMORY_MB: the most bytes of request bodies held at once, by
  // every connection together; a request whose body would pass it is refused.
  std::uint64_t requestBodyMemory = kDefaultRequestBodyMemoryMb * kBytesPerMb;
  // ADMIN_EMAILS: the operators' addresses; the catalogue's writes are theirs
  // alone once any is listed.
  operators::Addresses operatorEmails;
  // PRIVATE_RECORDS: passengers and payments shown and recorded only for
  // their bookings' owners (and operators); off by default.
  bool privateRecords = false;
  // WEBHOOK_URLS, WEBHOOK_SECRET, WEBHOOK_TIMEOUT_MS, WEBHOOK_RETRY_SECONDS,
  // WEBHOOK_MAX_IN_FLIGHT, WEBHOOK_CA_FILE: where events are delivered; no
  // URL, nowhere.
  webhooks::Settings webhooks;
  // HOLD_SECONDS: how long a held booking waits for its payment.
  std::chrono::seconds holdLength{kDefaultHoldSeconds};
  // HOLDS_PER_USER: the most unexpired holds one user may have at once.
  std::size_t holdsPerUser = kDefaultHoldsPerUser;
  // HOLD_SWEEPER: off only for tests that show expiry needs no sweep.
  bool sweepHolds = true;
};

inline constexpr std::size_t kMaxPoolSize = 1000;
inline constexpr std::size_t kMaxEventLoops = 1024;
// A day: anything longer is surely a slip of the finger.
inline constexpr std::int64_t kMaxTimeLimitMs = 86'400'000;
// The most any of the sign-up and login limits may be set to.
inline constexpr std::uint32_t kMaxAuthLimit = 1'000'000;

// Reads the settings; an invalid DB_POOL_SIZE or EVENT_LOOPS, time limit,
// DB_PREPARED_STATEMENTS, IDEMPOTENCY_KEY_TTL_HOURS, sign-up and login limit,
// REQUEST_BODY_MEMORY_MB, ADMIN_EMAILS, PRIVATE_RECORDS, HOLD_SECONDS,
// HOLDS_PER_USER or HOLD_SWEEPER ends the process.
Settings ReadSettings();

// libpq keyword/value pairs: values are passed as they are, never spliced
// into a connection string, so blanks and quotes in a password are harmless.
// An empty value leaves libpq's default in place.
store::ConnectionSettings ConnectionSettingsFor(const Settings& settings);
// The same, to the standby (DB_READ_*) or past the pooler (DB_DIRECT_*); the
// latter, the migration's, lets a statement run kMigrationStatementTimeout.
store::ConnectionSettings StandbySettingsFor(const Settings& settings);
store::ConnectionSettings DirectSettingsFor(const Settings& settings);

}  // namespace config
