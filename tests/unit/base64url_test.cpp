#include "token/base64url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // RFC 4648 vectors with the padding dropped, and the two characters that differ from base64.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf"s, "-_-_"},
      {"\x00\x01\x02"s, "AAEC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(token::EncodeBase64Url(c.bytes), c.text);
    EXPECT_EQ(token::DecodeBase64Url(c.text), c.bytes);
  }
}

TEST(Base64Url, RefusesPaddingForeignCharactersAndALoneLastCharacter) {
  for (const std::string& text :
       {"Zg=="s, "Zm8="s, "Zm9v+"s, "Zm9v/A"s, "Zm 9v"s, "Zm9v\n"s, "Z"s, "Zm9vY"s, "Zm9v\0g"s}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(token::DecodeBase64Url(text), std::nullopt);
  }
}

TEST(Base64Url, IgnoresTheUnusedLowBitsOfTheLastCharacter) {
  // "Zg" and "Zm8" leave four and two bits unused; every spelling of them decodes the same.
  for (const std::string_view text : {"Zh", "Zv", "Zm9", "Zm-", "Zm_"}) {
    SCOPED_TRACE(std::string(text));
    const std::optional<std::string> bytes = token::DecodeBase64Url(text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, text.size() == 2 ? "f" : "fo");
  }
}

}  // namespace
