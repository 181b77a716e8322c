/*
 * Turns environment variables into one Settings value, and that value into libpq settings for the
 * primary, the standby and the migration. Small readers each take a variable, treat empty like
 * unset, fall back to a default where there is one, and end the process on malformed text, so a
 * caller of ReadSettings never handles an error. The environment has to be complete before
 * ReadSettings runs. The standby and migration settings are both built by Elsewhere as altered
 * copies of the primary's.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "console/console.hpp"
#include "store/database.hpp"

namespace config {
namespace {

// Building a std::string from a null pointer is undefined, so an unset variable becomes empty text
// here and callers need only one test for both cases.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A whole number of `unit`s from `least` to `most`, or nullopt when unset;
// anything else ends the process with a line naming the setting, its range and
// `why`.
std::optional<std::size_t> Count(const char* name, std::size_t least, std::size_t most,
                                 std::string_view why = {}, std::string_view unit = {}) {
  const std::string text = Env(name);
  if (text.empty()) return std::nullopt;
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // check is what turns down "12x". Leading blanks and signs fail outright, and a number too large
  // for the type sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || count < least || count > most) {
    // With a unit this reads "REQUEST_BODY_MEMORY_MB must be a whole number of megabytes from 1 to
    // 1048576"; without one the " of " is dropped too, as in "EVENT_LOOPS must be a whole number
    // from 1 to 1024".
    console::Fatal(fmt::format("{} must be a whole number{}{} from {} to {}{}", name,
                               unit.empty() ? "" : " of ", unit, least, most, why));
  }
  return count;
}

// A time limit in whole milliseconds; an unset one keeps its default.
store::Millis TimeLimit(const char* name, store::Millis fallback) {
  const std::string text = Env(name);
  if (text.empty()) return fallback;
  std::int64_t millis = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
  // The type is signed, so "-5" parses and is then refused by the lower bound. 0 is refused as
  // well and cannot be used to switch a limit off.
  if (ec != std::errc() || end != text.data() + text.size() || millis < 1 ||
      millis > kMaxTimeLimitMs) {
    console::Fatal(fmt::format("{} must be a whole number of milliseconds from 1 to {}", name,
                               kMaxTimeLimitMs));
  }
  return store::Millis(millis);
}

// A yes-or-no setting; an unset one keeps its default.
bool Switch(const char* name, bool fallback) {
  std::string text = Env(name);
  // Lowercasing first lets "TRUE" and "Yes" through. The lambda takes unsigned char because
  // tolower is undefined for negative values other than EOF.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.empty()) return fallback;
  if (text == "true" || text == "1" || text == "on" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "off" || text == "no") return false;
  // No return follows, so this function depends on Fatal never coming back.
  console::Fatal(fmt::format("{} must be one of true, false, 1, 0, on, off, yes, no", name));
}

std::chrono::hours KeyLifetime() {
  const std::string text = Env("IDEMPOTENCY_KEY_TTL_HOURS");
  if (text.empty()) return std::chrono::hours(kDefaultKeyLifetimeHours);
  std::int64_t hours = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hours);
  if (ec != std::errc() || end != text.data() + text.size() || hours < 1 ||
      hours > kMaxKeyLifetimeHours) {
    console::Fatal(
        fmt::format("IDEMPOTENCY_KEY_TTL_HOURS must be a whole number of hours from 1 "
                    "to {}",
                    kMaxKeyLifetimeHours));
  }
  return std::chrono::hours(hours);
}

// In bytes. At least a megabyte, so that a body of the largest size a
// request may have can be read.
std::uint64_t RequestBodyMemory() {
  const std::optional<std::size_t> megabytes =
      Count("REQUEST_BODY_MEMORY_MB", 1, kMaxRequestBodyMemoryMb, {}, "megabytes");
  // The largest setting gives 1048576 * 1048576 = 2^40 bytes, well inside 64 bits; the default of
  // 256 gives 268435456.
  return megabytes.value_or(kDefaultRequestBodyMemoryMb) * kBytesPerMb;
}

// A count from 0 (off, the default) to kMaxAuthLimit.
std::uint32_t AuthLimit(const char* name) {
  const std::string text = Env(name);
  if (text.empty()) return 0;
  std::uint32_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // No lower bound is needed: the type is unsigned, so from_chars rejects "-1" by itself, and 0 is
  // a valid value meaning off.
  if (ec != std::errc() || end != text.data() + text.size() || count > kMaxAuthLimit) {
    console::Fatal(
        fmt::format("{} must be a whole number from 0 (off) to {}", name, kMaxAuthLimit));
  }
  return count;
}

limits::AuthLimitSettings ReadAuthLimits() {
  limits::AuthLimitSettings settings;
  settings.rate.perMinute = AuthLimit("AUTH_RATE_PER_MINUTE");
  settings.rate.burst = AuthLimit("AUTH_RATE_BURST");
  settings.failuresPerEmail = AuthLimit("LOGIN_FAILURES_PER_EMAIL");
  // An unset TRUSTED_PROXIES reaches Parse as empty text; there is no separate default for it.
  auto proxies = limits::TrustedProxies::Parse(Env("TRUSTED_PROXIES"));
  if (!proxies) console::Fatal(proxies.Error().text);
  settings.trustedProxies = std::move(*proxies);
  return settings;
}

operators::Addresses ReadOperatorEmails() {
  auto emails = operators::Addresses::Parse(Env("ADMIN_EMAILS"));
  if (!emails) console::Fatal(emails.Error().text);
  return std::move(*emails);
}

store::TimeLimits ReadTimeLimits() {
  store::TimeLimits limits;
  limits.connect = TimeLimit("DB_CONNECT_TIMEOUT_MS", store::kDefaultConnectTimeout);
  limits.poolWait = TimeLimit("DB_POOL_WAIT_MS", store::kDefaultPoolWait);
  limits.lockWait = TimeLimit("DB_LOCK_TIMEOUT_MS", store::kDefaultLockTimeout);
  limits.statement = TimeLimit("DB_STATEMENT_TIMEOUT_MS", store::kDefaultStatementTimeout);
  limits.read = TimeLimit("DB_READ_TIMEOUT_MS", store::kDefaultReadTimeout);
  return limits;
}

}  // namespace

// The connection texts and the JWT secret are copied unchecked. ConnectDatabase refuses an empty
// secret, and a wrong host or password shows only when a connection is tried.
Settings ReadSettings() {
  Settings settings;
  settings.dbHost = Env("DB_HOST");
  settings.dbPort = Env("DB_PORT");
  settings.dbUser = Env("DB_USER");
  settings.dbPassword = Env("DB_PASSWORD");
  settings.dbName = Env("DB_NAME");
  settings.jwtSecret = Env("JWT_SECRET");
  // The least is what one event loop needs, and what the migration holds at once.
  settings.dbPoolSize =
      Count("DB_POOL_SIZE", store::kMinConnectionsPerLoop, kMaxPoolSize,
            fmt::format(": {} is the least, an event loop's reader and one connection to lend",
                        store::kMinConnectionsPerLoop));
  // Left as nullopt when unset, like dbPoolSize, so that later code can tell "not chosen" from a
  // number.
  settings.eventLoops = Count("EVENT_LOOPS", 1, kMaxEventLoops);
  settings.limits = ReadTimeLimits();
  settings.preparedStatements = Switch("DB_PREPARED_STATEMENTS", true);
  settings.keyLifetime = KeyLifetime();
  settings.authLimits = ReadAuthLimits();
  settings.dbReadHost = Env("DB_READ_HOST");
  settings.dbReadPort = Env("DB_READ_PORT");
  settings.readMaxLag =
      TimeLimit("DB_READ_MAX_LAG_MS", std::chrono::milliseconds(kDefaultReadMaxLagMs));
  settings.sendTimeout =
      TimeLimit("HTTP_SEND_TIMEOUT_MS", http::server_limits::kDefaultSendTimeout);
  settings.dbDirectHost = Env("DB_DIRECT_HOST");
  settings.dbDirectPort = Env("DB_DIRECT_PORT");
  settings.requestBodyMemory = RequestBodyMemory();
  settings.operatorEmails = ReadOperatorEmails();
  settings.privateRecords = Switch("PRIVATE_RECORDS", false);
  // The reader gets Env as its lookup function, so unset webhook variables also arrive as empty
  // text. The local may share the namespace's name because a lookup before :: ignores variables.
  auto webhooks = webhooks::ReadSettings([](const char* name) { return Env(name); });
  if (!webhooks) console::Fatal(webhooks.Error().text);
  settings.webhooks = std::move(*webhooks);
  // The default is applied after the range check, so only a value from the environment is checked
  // against kMaxHoldSeconds.
  settings.holdLength = std::chrono::seconds(
      Count("HOLD_SECONDS", 1, kMaxHoldSeconds, {}, "seconds").value_or(kDefaultHoldSeconds));
  settings.holdsPerUser =
      Count("HOLDS_PER_USER", 1, kMaxHoldsPerUser).value_or(kDefaultHoldsPerUser);
  settings.sweepHolds = Switch("HOLD_SWEEPER", true);
  return settings;
}

store::ConnectionSettings ConnectionSettingsFor(const Settings& settings) {
  // The initializers follow the member order of ConnectionSettings: keyword pairs, time limits,
  // prepared statements. The host and port pairs must stay in the list even when empty, because
  // Elsewhere replaces values in existing pairs and adds none.
  return {{
              {"host", settings.dbHost},
              {"user", settings.dbUser},
              {"password", settings.dbPassword},
              {"dbname", settings.dbName},
              {"port", settings.dbPort},
              {"sslmode", "disable"},
          },
          settings.limits,
          settings.preparedStatements};
}

namespace {

// The connection settings with another host and port; an empty one keeps the primary's.
store::ConnectionSettings Elsewhere(const Settings& settings, const std::string& host,
                                    const std::string& port) {
  store::ConnectionSettings moved = ConnectionSettingsFor(settings);
  // Host and port are replaced independently: with only a port of 6000 given, the result is the
  // primary's host at port 6000. User, password, database and limits stay the primary's.
  for (auto& [keyword, value] : moved.values) {
    if (keyword == "host" && !host.empty()) value = host;
    if (keyword == "port" && !port.empty()) value = port;
  }
  return moved;
}

}  // namespace

// With no DB_READ_HOST this would describe the primary's own host, so ConnectDatabase calls it
// only when one is set.
store::ConnectionSettings StandbySettingsFor(const Settings& settings) {
  return Elsewhere(settings, settings.dbReadHost, settings.dbReadPort);
}

store::ConnectionSettings DirectSettingsFor(const Settings& settings) {
  store::ConnectionSettings direct =
      Elsewhere(settings, settings.dbDirectHost, settings.dbDirectPort);
  // Taking the larger value means the migration's limit is only ever raised: a
  // DB_STATEMENT_TIMEOUT_MS longer than kMigrationStatementTimeout is kept. The change is made on
  // a copy, so the primary's limit is unaffected.
  direct.limits.statement = std::max(direct.limits.statement, store::kMigrationStatementTimeout);
  return direct;
}

}  // namespace config
