// A client generated from the description the service serves (openapi-typescript types,
// openapi-fetch calls) type-checks and walks a whole journey against the real service:
// tests/client/journey.ts, run by tests/client/run_journey.sh.

#include <string>

#include "api.hpp"
#include "command_output.hpp"

namespace {

class ClientJourneyTest : public itest::ApiTest {};

TEST_F(ClientJourneyTest, AGeneratedClientTypeChecksAndRunsTheJourney) {
  const std::string base = "http://127.0.0.1:" + std::to_string(itest::kServicePort);
  const auto [status, output] = itest::RunCommand("bash '" CLIENT_JOURNEY "' '" + base + "'");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("journey done"), std::string::npos) << output;
}

}  // namespace
