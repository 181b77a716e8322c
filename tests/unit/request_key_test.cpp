/*
 * Covers reading the Idempotency-Key header from a request and hashing the request body. KeyOf has
 * three outcomes: a failure, success without a key, and success with a key that is a view into the
 * request.
 */
#include "idempotency/request_key.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

router::Request WithKeys(const std::vector<std::string>& values) {
  router::Request request{boost::beast::http::verb::post, "/bookings/", 11};
  // insert adds a field for each value, where set would replace the earlier one and hide the
  // duplicate-header case.
  for (const std::string& value : values) request.insert("Idempotency-Key", value);
  return request;
}

TEST(RequestKeyTest, NoHeaderMeansNoKey) {
  const auto key = idempotency::KeyOf(WithKeys({}));
  // The outer check says the headers were acceptable, the inner one whether a key was sent.
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->has_value());
}

TEST(RequestKeyTest, OneValueOfVisibleAsciiIsTheKey) {
  const std::string longest(255, '~');
  for (const std::string& value :
       {std::string("k"), std::string("!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"), longest}) {
    const router::Request request = WithKeys({value});  // the key is a view into it
    const auto key = idempotency::KeyOf(request);
    ASSERT_TRUE(key) << value;
    ASSERT_TRUE(key->has_value()) << value;
    EXPECT_EQ(**key, value);
  }
}

TEST(RequestKeyTest, AnythingElseIsRefusedAsInvalid) {
  // 256 characters is one past the longest accepted key. The explicit length 8 keeps the bytes
  // after the NUL in the string, and two headers are refused even when their values agree.
  const std::vector<std::vector<std::string>> refused = {
      {""},
      {std::string(256, 'a')},
      {"two words"},
      {std::string("tab\there")},
      {std::string("nul\0byte", 8)},
      {"caf\xC3\xA9"},
      {"del\x7F"},
      {"same", "same"},
  };
  for (const auto& values : refused) {
    // The request is a temporary that dies with this statement, so only the error may be read
    // afterwards.
    const auto key = idempotency::KeyOf(WithKeys(values));
    ASSERT_FALSE(key) << values.front();
    EXPECT_EQ(key.Error().kind, failure::Kind::BadInput);
    EXPECT_EQ(key.Error().text, "Invalid Idempotency-Key");
  }
}

TEST(RequestKeyTest, TheBodyHashIsSha256OfTheExactBytes) {
  EXPECT_EQ(idempotency::BodyHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(idempotency::BodyHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The bodies differ by one space and mean the same JSON, so hashing a parsed form would fail
  // here.
  EXPECT_NE(idempotency::BodyHash(R"({"flight_id":1})"),
            idempotency::BodyHash(R"({"flight_id": 1})"));
}

}  // namespace
