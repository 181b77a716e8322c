/*
 * Runs binding::SetsFlag over a table of JSON bodies, all asked for the key "hold", and prints the
 * body of any case that fails.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "binding/flag.hpp"

namespace {

// A member is named as a record's field is: exactly or in any letter case; only true sets it.
TEST(SetsFlag, OnlyTrueUnderTheKeyInAnyCaseSetsIt) {
  // Among repeated members a later false overrides an earlier true, but a later null leaves it
  // set. A body without its closing brace sets nothing, even though its member reads true.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"hold":true})", true},
      {R"({"HOLD":true})", true},
      {R"({"hOlD":true,"flight_id":3})", true},
      {R"({"flight_id":3,"hold":true})", true},
      {R"({"hold":false})", false},
      {R"({"hold":"true"})", false},
      {R"({"hold":1})", false},
      {R"({"hold":[true]})", false},
      {R"({"hold":{"hold":true}})", false},
      {R"({"other":{"hold":true}})", false},
      {R"({"hold":null})", false},
      {R"({"hold":true,"hold":false})", false},
      {R"({"hold":false,"Hold":true})", true},
      {R"({"hold":true,"hold":null})", true},
      {R"({"holds":true})", false},
      {R"([{"hold":true}])", false},
      {R"(true)", false},
      {R"({"hold":true)", false},
      {"", false},
  };
  for (const auto& [body, set] : cases) EXPECT_EQ(binding::SetsFlag(body, "hold"), set) << body;
}

}  // namespace
