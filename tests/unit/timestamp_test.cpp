/*
 * Checks how wallclock::Timestamp is written and read as RFC 3339, as an SQL literal and as
 * PostgreSQL text, and how it picks up the local zone. A Timestamp is an instant, in seconds since
 * 1970 and nanoseconds, together with the offset it is shown in. The formats differ in how much of
 * this they keep, so the tests pin down what is cut and what survives a round trip. Tests that
 * depend on the zone set TZ through ScopedTimeZone, because it belongs to the whole process and
 * would leak into later tests.
 */
#include "wallclock/timestamp.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using wallclock::kZeroSeconds;
using wallclock::Timestamp;

std::int64_t RealtimeSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

constexpr std::int64_t kMarch1st2025At0445Utc = 1'740'804'330;  // 2025-03-01T04:45:30Z
constexpr std::int64_t kYear0Start = -62'167'219'200;           // 0000-01-01T00:00:00Z
// Offsets are seconds east of UTC: +05:30 is 19800 and -03:30:15 is -12615. The odd 15 seconds
// show what a format does with an offset that is not a whole number of minutes.
constexpr std::int32_t kPlus0530 = 5 * 3600 + 30 * 60;
constexpr std::int32_t kMinus033015 = -(3 * 3600 + 30 * 60 + 15);

// POSIX zone rules, so the tests do not depend on the installed zone database.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// POSIX counts zones westwards, so the sign is reversed: IST-5:30 lies at +05:30.
constexpr const char* kIndia = "IST-5:30";

// Sets TZ for one test and puts the previous value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied before Set, since getenv points into the environment, which setenv
    // may change.
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    Set(zone);
  }
  // Objects in one test are destroyed in reverse order, so a nested one gives back the zone of the
  // outer one first.
  ~ScopedTimeZone() { Set(previous_ ? previous_->c_str() : nullptr); }
  // A copy would restore the old zone a second time, possibly in the middle of a test.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  static void Set(const char* zone) {
    if (zone != nullptr) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    // The C library may hold on to the zone it read earlier; tzset makes it read TZ again.
    tzset();
  }

  // Empty when TZ was not set at all, which is not the same as TZ set to an empty text.
  std::optional<std::string> previous_;
};

std::string Rfc3339(const Timestamp& t) {
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(wallclock::AppendRfc3339(out, t));
  return out;
}

std::string SqlLiteral(const Timestamp& t) {
  std::string out;
  wallclock::AppendSqlLiteral(out, t);
  return out;
}

struct FormatCase {
  Timestamp time;
  std::string expected;
};

TEST(Rfc3339, FormatsInTheCarriedOffset) {
  // Nanoseconds count forward even before 1970: second -1 with 500'000'000 is half a second before
  // the epoch, 23:59:59.5. Trailing zeros of the fraction are dropped, so 100'000'000 becomes .1,
  // and an offset of zero is written as Z.
  const std::vector<FormatCase> cases = {
      {{kMarch1st2025At0445Utc, 123'456'700, kPlus0530}, "2025-03-01T10:15:30.1234567+05:30"},
      {{kMarch1st2025At0445Utc, 123'456'000, kPlus0530}, "2025-03-01T10:15:30.123456+05:30"},
      {{kMarch1st2025At0445Utc, 0, 0}, "2025-03-01T04:45:30Z"},
      {{kMarch1st2025At0445Utc, 100'000'000, -12'600}, "2025-03-01T01:15:30.1-03:30"},
      {{kMarch1st2025At0445Utc, 1, 0}, "2025-03-01T04:45:30.000000001Z"},
      {{-1, 500'000'000, 0}, "1969-12-31T23:59:59.5Z"},
      {{}, "0001-01-01T00:00:00Z"},
      {{kZeroSeconds, 0, -3600}, "0000-12-31T23:00:00-01:00"},
      {{kYear0Start, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253'402'300'799, 999'999'999, 0}, "9999-12-31T23:59:59.999999999Z"},
      // An offset with seconds (local mean time) is shown to the minute.
      {{kZeroSeconds, 0, 3208}, "0001-01-01T00:53:28+00:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Rfc3339(c.time), c.expected);
  }
}

TEST(Rfc3339, RefusesYearsOutsideFourDigits) {
  // The year is judged in the carried offset: the start of year 0 shown at -60 seconds falls into
  // the year before, and the last second of 9999 shown at +01:00 falls into 10000. INT64_MAX also
  // has to be refused without trouble from overflow.
  const std::vector<Timestamp> cases = {
      {kYear0Start - 1, 0, 0},    {kYear0Start, 0, -60}, {253'402'300'800, 0, 0},
      {253'402'300'799, 0, 3600}, {INT64_MAX, 0, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.seconds);
    // Text already in the buffer shows that a refusal appends nothing, not even part of a date.
    std::string out = "kept";
    EXPECT_FALSE(wallclock::AppendRfc3339(out, t));
    EXPECT_EQ(out, "kept");
  }
}

// An expected nullopt means that the text must be refused.
struct ParseCase {
  std::string text;
  std::optional<Timestamp> expected;
};

TEST(Rfc3339, ParsesStrictForm) {
  // Fraction digits past the ninth are accepted but not kept. Leap years follow the Gregorian
  // rule, so 2000 has a 29 February and 1900 has none. The year limit holds for the text, not the
  // instant: 9999-12-31 at -23:59 is 86340 seconds later in UTC, already in year 10000, and is
  // still read.
  const std::vector<ParseCase> cases = {
      {"2025-03-01T10:15:30.1234567+05:30",
       Timestamp{kMarch1st2025At0445Utc, 123'456'700, kPlus0530}},
      {"2025-03-01T04:45:30Z", Timestamp{kMarch1st2025At0445Utc, 0, 0}},
      {"2025-03-01T04:45:30.120Z", Timestamp{kMarch1st2025At0445Utc, 120'000'000, 0}},
      {"2025-03-01T04:45:30.1234567891234Z", Timestamp{kMarch1st2025At0445Utc, 123'456'789, 0}},
      {"2025-03-01T04:45:30-00:00", Timestamp{kMarch1st2025At0445Utc, 0, 0}},
      {"2025-03-01T01:15:30-03:30", Timestamp{kMarch1st2025At0445Utc, 0, -12'600}},
      {"2024-02-29T00:00:00Z", Timestamp{1'709'164'800, 0, 0}},
      {"2000-02-29T12:00:00Z", Timestamp{951'825'600, 0, 0}},
      {"0000-01-01T00:00:00Z", Timestamp{kYear0Start, 0, 0}},
      {"0001-01-01T00:00:00Z", Timestamp{}},
      {"9999-12-31T23:59:59.999999999-23:59", Timestamp{253'402'387'139, 999'999'999, -86'340}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-00-10T00:00:00Z", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T23:60:00Z", std::nullopt},
      {"2025-03-01T23:59:60Z", std::nullopt},
      {"2025-03-01T04:45:30", std::nullopt},
      {"2025-03-01T04:45:30.5", std::nullopt},
      {"2025-03-01t04:45:30Z", std::nullopt},
      {"2025-03-01T04:45:30z", std::nullopt},
      {"2025-03-01 04:45:30Z", std::nullopt},
      {"2025-03-01T04:45:30.Z", std::nullopt},
      {"2025-03-01T04:45:30+24:00", std::nullopt},
      {"2025-03-01T04:45:30+05:60", std::nullopt},
      {"2025-03-01T04:45:30+0530", std::nullopt},
      {"2025-03-01T04:45:30+05", std::nullopt},
      {"2025-03-01T04:45:30Z ", std::nullopt},
      {"2025-3-01T04:45:30Z", std::nullopt},
      {"2025-03-01T4:45:30Z", std::nullopt},
      {"25-03-01T04:45:30Z", std::nullopt},
      {"02025-03-01T04:45:30Z", std::nullopt},
      {"-0001-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wallclock::ParseRfc3339(c.text), c.expected);
  }
}

TEST(Rfc3339, ReadsBackWhatItWrites) {
  const std::vector<Timestamp> cases = {
      {},
      {kMarch1st2025At0445Utc, 123'456'789, kPlus0530},
      {kMarch1st2025At0445Utc, 10, -12'600},
      {-1, 999'999'999, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.seconds);
    // The offset is compared too. This works because the offsets here are whole minutes; RFC 3339
    // text would lose any seconds in them.
    EXPECT_EQ(wallclock::ParseRfc3339(Rfc3339(t)), t);
  }
}

TEST(SqlLiteral, ShowsMillisecondsInOwnOffset) {
  // The fraction is cut to milliseconds, not rounded: 999'999 nanoseconds leave nothing. The zero
  // instant becomes the all-zero date whatever its offset, while one millisecond later is written
  // as an ordinary date.
  const std::vector<FormatCase> cases = {
      {{kMarch1st2025At0445Utc, 123'456'789, kPlus0530}, "'2025-03-01 10:15:30.123'"},
      {{kMarch1st2025At0445Utc, 120'000'000, 0}, "'2025-03-01 04:45:30.12'"},
      {{kMarch1st2025At0445Utc, 999'999, 0}, "'2025-03-01 04:45:30'"},
      {{kMarch1st2025At0445Utc, 0, -12'600}, "'2025-03-01 01:15:30'"},
      {{}, "'0000-00-00 00:00:00'"},
      {{kZeroSeconds, 0, 3600}, "'0000-00-00 00:00:00'"},
      {{kZeroSeconds, 1'000'000, 0}, "'0001-01-01 00:00:00.001'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(SqlLiteral(c.time), c.expected);
  }
}

TEST(PostgresText, FormatsMicrosecondsAndFullOffset) {
  // Microseconds are cut as well, so the last instant of 9999 does not round up into the next
  // year. The offset gets seconds only when it has some. The year before 1 is written as 1 BC,
  // which is why an hour before 0001-01-01 reads 0001-12-31 BC.
  const std::vector<FormatCase> cases = {
      {{kMarch1st2025At0445Utc, 123'456'789, kPlus0530}, "2025-03-01 10:15:30.123456+05:30"},
      {{kMarch1st2025At0445Utc, 0, 0}, "2025-03-01 04:45:30+00:00"},
      {{kMarch1st2025At0445Utc, 999, 0}, "2025-03-01 04:45:30+00:00"},
      {{kMarch1st2025At0445Utc, 500'000'000, kMinus033015}, "2025-03-01 01:15:15.5-03:30:15"},
      {{}, "0001-01-01 00:00:00+00:00"},
      {{kZeroSeconds, 0, -3600}, "0001-12-31 23:00:00-01:00 BC"},
      {{253'402'300'799, 999'999'999, 0}, "9999-12-31 23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(wallclock::ToPostgresText(c.time), c.expected);
  }
}

TEST(PostgresText, ParsesIsoOutputIntoLocalOffset) {
  ScopedTimeZone zone(kIndia);
  // The offset in the text only serves to find the instant; the result carries that of the local
  // zone, +05:30 here. An offset of hours alone, a BC year and a year of five digits are read, but
  // an offset must be present, and infinity has no instant to give.
  const std::vector<ParseCase> cases = {
      {"2025-03-01 04:45:30.123456+00", Timestamp{kMarch1st2025At0445Utc, 123'456'000, kPlus0530}},
      {"2025-03-01 10:15:30+05:30", Timestamp{kMarch1st2025At0445Utc, 0, kPlus0530}},
      {"2025-03-01 01:15:15.5-03:30:15", Timestamp{kMarch1st2025At0445Utc, 500'000'000, kPlus0530}},
      {"0001-12-31 23:00:00-01 BC", Timestamp{kZeroSeconds, 0, kPlus0530}},
      {"10000-01-01 00:00:00+00", Timestamp{253'402'300'800, 0, kPlus0530}},
      {"2025-03-01T04:45:30+00", std::nullopt},
      {"2025-03-01 04:45:30", std::nullopt},
      {"2025-03-01 04:45:30+0", std::nullopt},
      {"2025-03-01 04:45:30+00:0", std::nullopt},
      {"2025-03-01 04:45:30+00 AD", std::nullopt},
      {"2025-02-30 04:45:30+00", std::nullopt},
      {"infinity", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wallclock::ParsePostgresText(c.text), c.expected);
  }
}

TEST(PostgresText, RoundTripsTheInstantToMicroseconds) {
  ScopedTimeZone zone(kCentralEurope);
  const std::vector<Timestamp> cases = {
      {},
      {kZeroSeconds, 0, -3600},
      {kMarch1st2025At0445Utc, 123'456'789, kPlus0530},
      {kMarch1st2025At0445Utc, 500'000'000, kMinus033015},
      {-1, 999'999'999, 0},
      {253'402'300'799, 999'999'999, 3600},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(wallclock::ToPostgresText(t));
    // The last case is written at +01:00, which takes it into year 10000, so the parser has to
    // accept what the writer makes of it.
    std::optional<Timestamp> back = wallclock::ParsePostgresText(wallclock::ToPostgresText(t));
    ASSERT_TRUE(back.has_value());
    // The offset is left out of the comparison, since parsing replaces it with the local one.
    EXPECT_EQ(back->seconds, t.seconds);
    // Cuts to whole microseconds: 123'456'789 - 789 is 123'456'000.
    EXPECT_EQ(back->nanos, t.nanos - t.nanos % 1000);  // the server keeps microseconds
    EXPECT_EQ(back->IsZero(), t.IsZero());
  }
}

TEST(Timestamp, LocalFollowsDaylightSavingChanges) {
  ScopedTimeZone zone(kCentralEurope);
  constexpr std::int64_t kSpringForward2025 = 1'743'296'400;  // 2025-03-30T01:00:00Z
  constexpr std::int64_t kFallBack2025 = 1'761'440'400;       // 2025-10-26T01:00:00Z
  // Each change is tested one second before and at the instant itself. In spring 3600 turns into
  // 7200 at 01:00 UTC, in autumn it goes back. The 7 is a nanosecond count, which the last line
  // expects to come through unchanged.
  EXPECT_EQ(Timestamp::Local(kSpringForward2025 - 1, 7).offset, 3600);
  EXPECT_EQ(Timestamp::Local(kSpringForward2025, 7).offset, 7200);
  EXPECT_EQ(Timestamp::Local(kFallBack2025 - 1, 7).offset, 7200);
  EXPECT_EQ(Timestamp::Local(kFallBack2025, 7), (Timestamp{kFallBack2025, 7, 3600}));
}

TEST(Timestamp, NowReadsTheClockInTheCurrentZone) {
  ScopedTimeZone india(kIndia);
  // time() reads the coarse clock, which can lag a tick behind the one Now()
  // reads: the bounds come from the same clock.
  std::int64_t before = RealtimeSeconds();
  Timestamp now = Timestamp::Now();
  std::int64_t after = RealtimeSeconds();
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
  EXPECT_EQ(now.offset, kPlus0530);

  // Now() must follow a zone changed while the process runs, not keep the one from its first call.
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(Timestamp::Now().offset, 0);
}

TEST(Timestamp, ZeroWhateverTheOffset) {
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_TRUE((Timestamp{kZeroSeconds, 0, 3600}.IsZero()));
  EXPECT_FALSE((Timestamp{kZeroSeconds, 1, 0}.IsZero()));
  // Second 0 is 1970, an ordinary instant; the zero value is the start of year 1, which a default
  // Timestamp holds.
  EXPECT_FALSE((Timestamp{0, 0, 0}.IsZero()));
}

}  // namespace
