/*
 * Pins down which caller-supplied request ids are kept and what is generated in their place.
 * IsUsableRequestId decides, and RequestIdFor either passes the id through or replaces it.
 */
#include "requestlog/request_id.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RequestId, AcceptsOnlyVisibleAsciiUpTo128Characters) {
  struct Case {
    std::string name;
    std::string id;
    bool usable;
  };
  // Both sides of each limit are here: 128 against 129 characters, and the bytes just outside the
  // visible range, space and delete.
  const std::vector<Case> cases = {
      {"one character", "a", true},
      {"uuid", "3f2c1a9e-5b7d-4c1e-9a0b-7e6d5c4b3a21", true},
      {"every visible punctuation", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", true},
      {"128 characters", std::string(128, 'x'), true},
      {"empty", "", false},
      {"129 characters", std::string(129, 'x'), false},
      {"space", "a b", false},
      {"tab", "a\tb", false},
      {"delete", "a\x7f", false},
      {"non-ASCII byte", "caf\xc3\xa9", false},
      {"control character", std::string("a\x01", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestlog::IsUsableRequestId(c.id), c.usable);
    if (c.usable) {
      EXPECT_EQ(requestlog::RequestIdFor(c.id), c.id);
    } else {
      // This shows just that an unusable id is not echoed; the form of fresh ids is tested below.
      EXPECT_NE(requestlog::RequestIdFor(c.id), c.id);
    }
  }
}

TEST(RequestId, FreshIdsAre32HexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = requestlog::NewRequestId();
    ASSERT_EQ(id.size(), 32U);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so one repeated id would leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000U);
}

}  // namespace
