#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A namespace called `clock` cannot live beside the C library's ::clock() function, which every
// translation unit that includes <ctime> sees, hence the longer name.
namespace wallclock {

// Unix seconds of 0001-01-01T00:00:00Z, the instant that stands for "not set".
inline constexpr std::int64_t kZeroSeconds = -62'135'596'800;

// An instant with nanosecond resolution together with the UTC offset in which it is shown.
struct Timestamp {
  std::int64_t seconds = kZeroSeconds;  // Unix seconds
  std::int32_t nanos = 0;               // 0..999'999'999
  std::int32_t offset = 0;              // seconds east of UTC

  // True for the zero instant whatever offset it is shown in.
  bool IsZero() const;
  // The wall clock at full resolution, in the machine's local offset at that instant.
  static Timestamp Now();
  // The given instant in the machine's local offset at that instant.
  static Timestamp Local(std::int64_t seconds, std::int32_t nanos);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct NullableTimestamp {
  Timestamp time;
  bool valid = false;

  friend bool operator==(const NullableTimestamp&, const NullableTimestamp&) = default;
};

// Appends e.g. 2025-03-01T10:15:30.1234567+05:30. Returns false and appends nothing when the
// year in the value's offset is outside 0..9999, which RFC 3339 cannot express.
bool AppendRfc3339(std::string& out, const Timestamp& t);
// Whether AppendRfc3339 can write the value: its year in its offset is 0..9999.
bool HasRfc3339Form(const Timestamp& t);
// Strict RFC 3339 with a four-digit year and an upper-case T and Z; keeps the offset as sent.
std::optional<Timestamp> ParseRfc3339(std::string_view text);

// Appends the value as a quoted SQL literal for logs, e.g. '2025-03-01 10:15:30.123', in the
// value's own offset (not shown); the zero timestamp as '0000-00-00 00:00:00'.
void AppendSqlLiteral(std::string& out, const Timestamp& t);

// The text bound to a timestamptz parameter, e.g. 2025-03-01 10:15:30.123456+05:30.
std::string ToPostgresText(const Timestamp& t);
// Reads timestamptz output in DateStyle ISO; the result is shown in the machine's local offset.
std::optional<Timestamp> ParsePostgresText(std::string_view text);

}  // namespace wallclock
