/*
 * Fixes the exact text of request log lines: how a duration is written, when colour is used, and
 * how the fields are padded, escaped and followed by error lines. Whole lines are compared byte
 * for byte, so any change of spacing shows. The timestamp is printed in local time, which is why
 * the full-line test runs under a fixture that sets the time zone.
 */
#include "requestlog/request_log_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RequestLogLineTest, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string expected;
  };
  // Below a second the largest fitting unit is used with a decimal fraction; from a second on,
  // hours, minutes and seconds are, and smaller parts stay even when zero, so 2h gives 2h0m0s. The
  // minimum has no positive counterpart in 64 bits, so simply negating it would overflow.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {999'999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {12'345'678ns, "12.345678ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1'000'000'001ns, "1.000000001s"},
      {60s, "1m0s"},
      {62500ms, "1m2.5s"},
      {2h, "2h0m0s"},
      {1h + 1min + 1s + 1ns, "1h1m1.000000001s"},
      {100h, "100h0m0s"},
      {-1500ns, "-1.5\u00b5s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(requestlog::FormatDuration(c.duration), c.expected);
  }
}

TEST(RequestLogLineTest, ColourWantedOnlyOnCapableTerminal) {
  // A null terminal name does not rule colour out, while "dumb" does, and a false first argument
  // outweighs any name.
  EXPECT_TRUE(requestlog::ColourWanted(true, nullptr));
  EXPECT_TRUE(requestlog::ColourWanted(true, "xterm-256color"));
  EXPECT_FALSE(requestlog::ColourWanted(true, "dumb"));
  EXPECT_FALSE(requestlog::ColourWanted(false, "xterm-256color"));
  EXPECT_FALSE(requestlog::ColourWanted(false, nullptr));
}

// Pins local time to UTC so the timestamp is predictable, then puts the zone back.
class RequestLogLineFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the setenv below may invalidate the pointer from getenv.
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      // A zone that was unset is removed again, not left behind as an empty value.
      unsetenv("TZ");
    }
    // The C library keeps its own zone data, so it has to reread TZ after the change.
    tzset();
  }

 private:
  std::optional<std::string> savedZone_;
};

TEST_F(RequestLogLineFormatTest, FullLines) {
  const auto finished = std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + 14h + 5min + 7s;
  const std::vector<std::string> errors = {"flight not found", "seat map unavailable"};
  struct Case {
    std::string name;
    requestlog::RequestLogFields fields;
    std::string expected;
  };
  // 75.5 s loses its fraction and prints as 1m15s. The address column is 15 wide, and a
  // 19-character address overflows it uncut. The micro sign takes two bytes in UTF-8 but is padded
  // as one character. The newline in the last path is written as an escape, so one request cannot
  // spill onto a second line.
  const std::vector<Case> cases = {
      {"plain",
       {finished, 404, 1'500'000ns, "203.0.113.5", "GET", "/flights", "page=2", errors, false},
       "[HTTP] 2024/03/09 - 14:05:07 | 404 |         1.5ms |     203.0.113.5 | GET      "
       "\"/flights?page=2\"\n"
       "Error #01: flight not found\n"
       "Error #02: seat map unavailable\n"},
      {"coloured, long latency truncated, long address kept",
       {finished, 201, 75'500ms, "2001:db8::1234:5678", "POST", "/bookings", "", errors, true},
       "[HTTP] 2024/03/09 - 14:05:07 |\x1b[97;42m 201 \x1b[0m|         1m15s | "
       "2001:db8::1234:5678 |\x1b[97;46m POST    \x1b[0m \"/bookings\"\n"
       "Error #01: flight not found\n"
       "Error #02: seat map unavailable\n"},
      {"coloured, unknown method, hostile path",
       {finished, 503, 1500ns, "::1", "PURGE", "/a\nb\x1b", "", {}, true},
       "[HTTP] 2024/03/09 - 14:05:07 |\x1b[97;41m 503 \x1b[0m|         1.5\u00b5s | "
       "            ::1 |\x1b[0m PURGE   \x1b[0m \"/a\\nb\\x1b\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestlog::FormatRequestLogLine(c.fields), c.expected);
  }
}

}  // namespace
