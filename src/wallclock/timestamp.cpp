#include "wallclock/timestamp.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "text/cursor.hpp"

namespace wallclock {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Keeps every date well inside the years std::chrono::year can hold (about ±32767).
constexpr std::int64_t kCivilSecondsLimit = 900'000'000'000;

struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// The calendar date and clock time that `seconds` reads as in `offset`.
std::optional<CivilTime> ToCivil(std::int64_t seconds, std::int32_t offset) {
  if (seconds < -kCivilSecondsLimit || seconds > kCivilSecondsLimit) return std::nullopt;
  std::int64_t local = seconds + offset;
  std::int64_t days = FloorDiv(local, kSecondsPerDay);
  auto secondOfDay = static_cast<int>(local - days * kSecondsPerDay);
  std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  return CivilTime{static_cast<int>(date.year()),
                   static_cast<int>(unsigned{date.month()}),
                   static_cast<int>(unsigned{date.day()}),
                   secondOfDay / 3600,
                   secondOfDay / 60 % 60,
                   secondOfDay % 60};
}

// Unix seconds of a local date and time, or nothing when that day does not exist.
std::optional<std::int64_t> FromCivil(const CivilTime& civil) {
  if (civil.year < -32'767 || civil.year > 32'767 || civil.month < 1 || civil.month > 12 ||
      civil.day < 1 || civil.day > 31) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year{civil.year},
                                   std::chrono::month{static_cast<unsigned>(civil.month)},
                                   std::chrono::day{static_cast<unsigned>(civil.day)}};
  if (!date.ok()) return std::nullopt;
  std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  int secondOfDay = civil.hour * 3600 + civil.minute * 60 + civil.second;
  return days * kSecondsPerDay + secondOfDay;
}

// Writes `value` with at least `width` digits, zero-padded on the left.
char* PutDigits(char* p, std::int64_t value, int width) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i) *p++ = '0';
  while (count > 0) *p++ = digits[--count];
  return p;
}

// Writes "." and the first `digits` digits of `nanos` without trailing zeros; nothing when
// those digits are all zero.
char* PutFraction(char* p, std::int32_t nanos, int digits) {
  std::int32_t value = nanos;
  for (int i = digits; i < 9; ++i) value /= 10;
  if (value == 0) return p;
  while (value % 10 == 0) {
    value /= 10;
    --digits;
  }
  *p++ = '.';
  return PutDigits(p, value, digits);
}

char* PutDate(char* p, const CivilTime& civil, char separator) {
  p = PutDigits(p, civil.year, 4);
  *p++ = '-';
  p = PutDigits(p, civil.month, 2);
  *p++ = '-';
  p = PutDigits(p, civil.day, 2);
  *p++ = separator;
  p = PutDigits(p, civil.hour, 2);
  *p++ = ':';
  p = PutDigits(p, civil.minute, 2);
  *p++ = ':';
  return PutDigits(p, civil.second, 2);
}

// Writes ±hh:mm, adding :ss only when asked and the offset has seconds.
char* PutOffset(char* p, std::int32_t offset, bool withSeconds) {
  *p++ = offset < 0 ? '-' : '+';
  std::int64_t magnitude = std::abs(std::int64_t{offset});
  p = PutDigits(p, magnitude / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, magnitude / 60 % 60, 2);
  if (withSeconds && magnitude % 60 != 0) {
    *p++ = ':';
    p = PutDigits(p, magnitude % 60, 2);
  }
  return p;
}

using text::Cursor;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Between `minCount` and `maxCount` digits, as many as there are; nothing consumed when fewer.
bool DigitRun(Cursor& in, int minCount, int maxCount, int& value) {
  const std::string_view rest = in.Rest();
  int count = 0;
  int result = 0;
  while (count < maxCount && static_cast<std::size_t>(count) < rest.size() &&
         IsDigit(rest[count])) {
    result = result * 10 + (rest[count] - '0');
    ++count;
  }
  if (count < minCount) return false;
  in.Advance(static_cast<std::size_t>(count));
  value = result;
  return true;
}

// Exactly `count` digits.
bool Digits(Cursor& in, int count, int& value) { return DigitRun(in, count, count, value); }

// One or more digits read as a fraction of a second; digits past the ninth are ignored.
bool Fraction(Cursor& in, std::int32_t& nanos) {
  if (in.AtEnd() || !IsDigit(in.Peek())) return false;
  std::int32_t result = 0;
  int count = 0;
  for (; !in.AtEnd() && IsDigit(in.Peek()); in.Advance(), ++count) {
    if (count < 9) result = result * 10 + (in.Peek() - '0');
  }
  for (; count < 9; ++count) result *= 10;
  nanos = result;
  return true;
}

bool IsValidClock(const CivilTime& civil) {
  return civil.hour <= 23 && civil.minute <= 59 && civil.second <= 59;
}

// Reads "+hh:mm" or "-hh:mm" with hours 00 to 23.
std::optional<std::int32_t> ReadRfc3339Offset(Cursor& in) {
  int sign = in.Take('+') ? 1 : (in.Take('-') ? -1 : 0);
  int hours = 0;
  int minutes = 0;
  if (sign == 0 || !Digits(in, 2, hours) || !in.Take(':') || !Digits(in, 2, minutes)) {
    return std::nullopt;
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  return sign * (hours * 3600 + minutes * 60);
}

// Reads "+hh", "+hh:mm" or "+hh:mm:ss" (or with "-").
std::optional<std::int32_t> ReadPostgresOffset(Cursor& in) {
  int sign = in.Take('+') ? 1 : (in.Take('-') ? -1 : 0);
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  if (sign == 0 || !Digits(in, 2, hours)) return std::nullopt;
  if (in.Take(':') && (!Digits(in, 2, minutes) || (in.Take(':') && !Digits(in, 2, seconds)))) {
    return std::nullopt;
  }
  if (minutes > 59 || seconds > 59) return std::nullopt;
  return sign * (hours * 3600 + minutes * 60 + seconds);
}

// Reads "hh:mm:ss" after the date and its separator.
bool ReadClock(Cursor& in, CivilTime& civil) {
  return Digits(in, 2, civil.hour) && in.Take(':') && Digits(in, 2, civil.minute) && in.Take(':') &&
         Digits(in, 2, civil.second) && IsValidClock(civil);
}

// Reads "-mm-dd", the separator and the clock, after the year.
bool ReadMonthDayClock(Cursor& in, char separator, CivilTime& civil) {
  return in.Take('-') && Digits(in, 2, civil.month) && in.Take('-') && Digits(in, 2, civil.day) &&
         in.Take(separator) && ReadClock(in, civil);
}

}  // namespace

bool Timestamp::IsZero() const { return seconds == kZeroSeconds && nanos == 0; }

Timestamp Timestamp::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Local(now.tv_sec, static_cast<std::int32_t>(now.tv_nsec));
}

namespace {

std::int32_t OffsetAt(std::time_t seconds) {
  std::tm fields{};
  if (localtime_r(&seconds, &fields) == nullptr) return 0;
  return static_cast<std::int32_t>(fields.tm_gmtoff);
}

// Zones change their offset at a whole quarter hour of local time, and their
// offsets are whole quarter hours: the offset holds through each quarter hour
// of UTC. Only local mean time (offsets with odd minutes) breaks that, and is
// never cached.
constexpr std::int64_t kQuarterHour = 900;
constexpr std::size_t kCacheSlots = 64;

// What tzset() sets: a new zone is seen at once, not a second later.
struct Zone {
  const char* name = nullptr;
  long west = 0;
  bool operator==(const Zone&) const = default;
};

Zone CurrentZone() { return {tzname[0], timezone}; }

struct CachedOffset {
  std::int64_t quarter = std::numeric_limits<std::int64_t>::min();
  std::time_t checkedAt = 0;  // a new second asks again
  Zone zone;
  std::int32_t offset = 0;
};

// localtime_r takes a process-wide lock: each thread keeps the offsets it has
// seen, per quarter hour, in a small table of its own.
std::int32_t LocalOffset(std::int64_t seconds) {
  thread_local std::array<CachedOffset, kCacheSlots> cache;
  const std::int64_t quarter =
      seconds >= 0 ? seconds / kQuarterHour : -((-seconds - 1) / kQuarterHour) - 1;
  CachedOffset& slot = cache[static_cast<std::uint64_t>(quarter) % kCacheSlots];
  const std::time_t now = std::time(nullptr);
  if (slot.quarter == quarter && slot.checkedAt == now && slot.zone == CurrentZone()) {
    return slot.offset;
  }
  const std::int32_t offset = OffsetAt(static_cast<std::time_t>(quarter * kQuarterHour));
  if (offset % kQuarterHour != 0) return OffsetAt(static_cast<std::time_t>(seconds));
  slot = {quarter, now, CurrentZone(), offset};
  return offset;
}

}  // namespace

Timestamp Timestamp::Local(std::int64_t seconds, std::int32_t nanos) {
  return Timestamp{seconds, nanos, LocalOffset(seconds)};
}

// RFC 3339 offsets have no seconds. Only local mean time, before a zone adopted standard time,
// has them; there the clock is read in the full offset and the offset is shown to the minute,
// so the date and time agree with the SQL log and the database text for the same value.
bool HasRfc3339Form(const Timestamp& t) {
  // Local seconds from 0000-01-01T00:00:00 up to, not including, 10000-01-01.
  constexpr std::int64_t kFirst = -62'167'219'200;
  constexpr std::int64_t kPastLast = 253'402'300'800;
  const std::int64_t local = t.seconds + t.offset;
  return local >= kFirst && local < kPastLast;
}

bool AppendRfc3339(std::string& out, const Timestamp& t) {
  std::optional<CivilTime> civil = ToCivil(t.seconds, t.offset);
  if (!civil || civil->year < 0 || civil->year > 9999) return false;
  char buffer[48];
  char* p = PutDate(buffer, *civil, 'T');
  p = PutFraction(p, t.nanos, 9);
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    p = PutOffset(p, t.offset, false);
  }
  out.append(buffer, p);
  return true;
}

std::optional<Timestamp> ParseRfc3339(std::string_view text) {
  Cursor in{text};
  CivilTime civil;
  std::int32_t nanos = 0;
  if (!Digits(in, 4, civil.year) || !ReadMonthDayClock(in, 'T', civil)) return std::nullopt;
  if (in.Take('.') && !Fraction(in, nanos)) return std::nullopt;
  std::optional<std::int32_t> offset = in.Take('Z') ? 0 : ReadRfc3339Offset(in);
  if (!offset || !in.AtEnd()) return std::nullopt;
  std::optional<std::int64_t> local = FromCivil(civil);
  if (!local) return std::nullopt;
  return Timestamp{*local - *offset, nanos, *offset};
}

void AppendSqlLiteral(std::string& out, const Timestamp& t) {
  std::optional<CivilTime> civil = ToCivil(t.seconds, t.offset);
  if (t.IsZero() || !civil) {
    out += "'0000-00-00 00:00:00'";
    return;
  }
  char buffer[48];
  char* p = buffer;
  *p++ = '\'';
  if (civil->year < 0) {
    *p++ = '-';
    civil->year = -civil->year;
  }
  p = PutDate(p, *civil, ' ');
  p = PutFraction(p, t.nanos, 3);
  *p++ = '\'';
  out.append(buffer, p);
}

// Years before 1 go out as "... BC" since the server's input has no year 0 or negative years.
std::string ToPostgresText(const Timestamp& t) {
  std::optional<CivilTime> civil = ToCivil(t.seconds, t.offset);
  if (!civil) return "out of range";
  bool beforeChrist = civil->year <= 0;
  if (beforeChrist) civil->year = 1 - civil->year;
  char buffer[64];
  char* p = PutDate(buffer, *civil, ' ');
  p = PutFraction(p, t.nanos, 6);
  p = PutOffset(p, t.offset, true);
  std::string text(buffer, p);
  if (beforeChrist) text += " BC";
  return text;
}

std::optional<Timestamp> ParsePostgresText(std::string_view text) {
  Cursor in{text};
  CivilTime civil;
  std::int32_t nanos = 0;
  if (!DigitRun(in, 4, 6, civil.year) || !ReadMonthDayClock(in, ' ', civil)) return std::nullopt;
  if (in.Take('.') && !Fraction(in, nanos)) return std::nullopt;
  std::optional<std::int32_t> offset = ReadPostgresOffset(in);
  if (!offset) return std::nullopt;
  if (in.Take(" BC")) civil.year = 1 - civil.year;
  if (!in.AtEnd()) return std::nullopt;
  std::optional<std::int64_t> local = FromCivil(civil);
  if (!local) return std::nullopt;
  return Timestamp::Local(*local - *offset, nanos);
}

}  // namespace wallclock
