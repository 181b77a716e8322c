/*
 * Checks that a run mode is parsed from its exact lower-case name, that an unset or empty value
 * means Debug while other spellings give nullopt, and that Debug is the one verbose mode.
 */
#include "config/mode.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RunModeTest, OnlyExactNamesAreAccepted) {
  struct Case {
    const char* value;
    std::optional<config::Mode> mode;
  };
  const std::vector<Case> cases = {
      {nullptr, config::Mode::Debug}, {"", config::Mode::Debug},
      {"debug", config::Mode::Debug}, {"release", config::Mode::Release},
      {"test", config::Mode::Test},   {"Release", std::nullopt},
      {"release ", std::nullopt},     {"prod", std::nullopt},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE needs printable text, so the null case gets a label.
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(config::ParseMode(c.value), c.mode);
  }
}

TEST(RunModeTest, OnlyDebugIsVerbose) {
  EXPECT_TRUE(config::IsVerbose(config::Mode::Debug));
  EXPECT_FALSE(config::IsVerbose(config::Mode::Release));
  EXPECT_FALSE(config::IsVerbose(config::Mode::Test));
}

}  // namespace
