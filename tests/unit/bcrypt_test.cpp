/*
 * Checks password hashing and checking from the outside: new hashes must match their own password,
 * fixed hashes must match known passwords, and damaged stored texts must match nothing. The
 * 72-byte limit works differently on the two sides: hashing refuses a longer password, while
 * checking ignores the bytes past the limit.
 */
#include "crypto/bcrypt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Bcrypt, HashesAreSaltedAndCheckBack) {
  const auto first = crypto::HashPassword("correct horse");
  const auto second = crypto::HashPassword("correct horse");
  ASSERT_TRUE(first && second);
  for (const std::string& hash : {*first, *second}) {
    EXPECT_EQ(hash.size(), 60U);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(crypto::IsWellFormedHash(hash));
    EXPECT_TRUE(crypto::CheckPassword(hash, "correct horse"));
    EXPECT_FALSE(crypto::CheckPassword(hash, "correct horsE"));
    EXPECT_FALSE(crypto::CheckPassword(hash, ""));
  }
  EXPECT_NE(*first, *second);
}

TEST(Bcrypt, PasswordLimitCountsBytes) {
  // Both passwords are 72 bytes long, but one has 72 characters and the other 18 of 4 bytes each,
  // so a limit that counted characters would fail the second.
  const std::string ascii72(72, 'p');
  std::string multibyte72;
  for (int i = 0; i < 18; ++i) multibyte72 += "\xf0\x9f\x98\x80";  // 18 four-byte characters
  ASSERT_EQ(multibyte72.size(), 72U);
  for (const std::string& password : {ascii72, multibyte72}) {
    const auto hash = crypto::HashPassword(password);
    ASSERT_TRUE(hash);
    EXPECT_FALSE(crypto::HashPassword(password + "x")) << "73 bytes are refused";
    // Only 72 bytes take part: more bytes after them still match.
    EXPECT_TRUE(crypto::CheckPassword(*hash, password + "anything after"));
    EXPECT_FALSE(crypto::CheckPassword(*hash, password.substr(0, 71)));
  }
  EXPECT_TRUE(crypto::HashPassword(""));
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  EXPECT_FALSE(crypto::HashPassword(std::string("a\0b", 3))) << "a NUL would cut the password";
}

// Published bcrypt test vectors (cost 5), made by another implementation.
TEST(Bcrypt, ChecksPublishedVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
  };
  for (const auto& [hash, password] : vectors) {
    EXPECT_TRUE(crypto::CheckPassword(hash, password)) << hash;
    // "U*U" with "*" added is "U*U*", the password of the second vector, so the first hash is also
    // tried with its neighbour's password.
    EXPECT_FALSE(crypto::CheckPassword(hash, password + "*")) << hash;
  }
}

TEST(Bcrypt, MalformedStoredTextsNeverMatch) {
  const auto hash = crypto::HashPassword("pw");
  ASSERT_TRUE(hash);
  const std::string& h = *hash;
  // The replaced prefixes are as long as what they replace, so those texts keep all 60 characters
  // and only the named change can refuse them: "$2a$03" stands in for the six characters "$2a$10".
  const std::vector<std::string> malformed = {
      "",
      "pw",
      h.substr(0, 58),                        // too short
      "x" + h.substr(1),                      // no leading "$"
      "$3a" + h.substr(3),                    // major version above 2
      "$2a$03" + h.substr(6),                 // cost below 4
      "$2a$32" + h.substr(6),                 // cost above 31
      "$2a$1x" + h.substr(6),                 // cost not two digits
      "$2a$10x" + h.substr(7),                // no "$" after the cost
      "$1$saltsalt$" + std::string(50, 'a'),  // another scheme
  };
  for (const std::string& stored : malformed) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(crypto::CheckPassword(stored, "pw"));
  }
  EXPECT_FALSE(crypto::CheckPassword(h.substr(0, 59), "pw")) << "a hash one character short";
}

}  // namespace
