/*
 * Checks the dotenv parser and loader from two sides. A table of texts goes through dotenv::Parse,
 * which must give the expected entries or std::nullopt. The fixture tests then write real files
 * into a temporary directory, call dotenv::Load and look at the process environment it leaves
 * behind. That environment is shared by the whole process, so the fixture clears its variables
 * before and after each test, and a test sets its own starting values before it calls Load.
 */
#include "dotenv/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using dotenv::Entries;

// One row of the grammar table. An empty Entries and std::nullopt are different results: "FOO"
// alone gives no entries but is valid, while "FOO\nBAR=1" is invalid because a line end follows a
// key that has no separator.
struct ParseCase {
  std::string name;
  std::string input;
  std::optional<Entries> expected;  // std::nullopt: the text is invalid
};

// Has the same optional type as the expected field, so a row can name it where other rows give an
// Entries value.
const std::optional<Entries> kInvalid = std::nullopt;

// Some rules show only in the exact bytes expected. In "A=a # b # c" the value is cut at the last
// blank followed by a hash, which leaves "a # b". In "REF=v\nA=$REFx $REF_2" the name ends before
// the small x, which gives "vx"; REF_2 is a different name that was never set, so nothing follows
// the blank.
std::vector<ParseCase> ParseCases() {
  // Some literals are split in two because a hex escape takes in all the hex digits that follow
  // it: "\x85B" would be one escape with the digits 85B, so the B has to start a new literal. Keep
  // the split when editing such rows. Raw literals leave backslashes alone, so R"(a\nb)" holds a
  // backslash and an n, not a line end.
  return {
      // Statements and the space between them
      {"single entry", "FOO=bar", Entries{{"FOO", "bar"}}},
      {"order of appearance", "B=1\nA=2\n", Entries{{"B", "1"}, {"A", "2"}}},
      {"empty text", "", Entries{}},
      {"blank lines and indentation", "\n \t\n  A=1\n\n\n\tB=2\n", Entries{{"A", "1"}, {"B", "2"}}},
      {"vertical tab and form feed are blanks", "\v\fA\f=\vx\f", Entries{{"A", "x"}}},
      {"UTF-8 blanks between statements",
       "\xC2\xA0"
       "A=1\n\xC2\x85"
       "B=2",
       Entries{{"A", "1"}, {"B", "2"}}},
      {"comment lines", "# top\nA=1\n  # indented\nB=2", Entries{{"A", "1"}, {"B", "2"}}},
      {"comment running to end of text", "A=1\n# last", Entries{{"A", "1"}}},
      {"CRLF line ends", "A=1\r\nB=two words\r\n", Entries{{"A", "1"}, {"B", "two words"}}},
      {"CRLF with comment", "A=1 # note\r\nB=2\r\n", Entries{{"A", "1"}, {"B", "2"}}},
      {"lone CR ends an unquoted value", "A=1\rB=2", Entries{{"A", "1"}, {"B", "2"}}},

      // Prefix, key and separator
      {"export prefix", "export A=1\nexport\t\tB=2", Entries{{"A", "1"}, {"B", "2"}}},
      {"export without blank starts the key", "exportFOO=1", Entries{{"exportFOO", "1"}}},
      {"export alone is a key", "export=1", Entries{{"export", "1"}}},
      {"export and blank are dropped even before the separator", "export =1", Entries{{"", "1"}}},
      {"colon separator", "A:1\nB: 2", Entries{{"A", "1"}, {"B", "2"}}},
      {"first separator ends the key", "A=b:c\nB:c=d", Entries{{"A", "b:c"}, {"B", "c=d"}}},
      {"key with inner blank", "MY KEY=1", Entries{{"MY KEY", "1"}}},
      {"blanks at the end of the key dropped", "A \t=1", Entries{{"A", "1"}}},
      {"digits, underscore and dot in keys", "a.b_C9=1", Entries{{"a.b_C9", "1"}}},
      {"empty key", "=x", Entries{{"", "x"}}},
      {"Latin-1 letters in keys", "\xAA\xB5\xBA\xC0\xD6\xD8\xF6\xF8\xFF=1",
       Entries{{"\xAA\xB5\xBA\xC0\xD6\xD8\xF6\xF8\xFF", "1"}}},
      {"single bytes 0x85 and 0xA0 are blanks in keys",
       "A\x85"
       "B\xA0=1",
       Entries{{"A\x85"
                "B",
                "1"}}},
      {"multiplication sign is not a letter",
       "A\xD7"
       "B=1",
       kInvalid},
      {"division sign is not a letter",
       "A\xF7"
       "B=1",
       kInvalid},
      {"hyphen in key", "A-B=1", kInvalid},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "A=1",
       kInvalid},
      {"key without separator followed by more lines", "FOO\nBAR=1", kInvalid},
      {"key without separator then a line end", "A=1\nFOO\n", kInvalid},
      {"last key without separator or line end", "A=1\nFOO", Entries{{"A", "1"}}},
      {"only a key", "FOO", Entries{}},
      {"comment after a key", "A # note\n", kInvalid},

      // Unquoted values
      {"value trimmed at both ends", "A=  two words \t", Entries{{"A", "two words"}}},
      {"empty value at end of text", "A=", Entries{{"A", ""}}},
      {"blanks only value at end of text", "A=  ", Entries{{"A", ""}}},
      {"empty value before a line end", "A=\nB=2", Entries{{"A", ""}, {"B", "2"}}},
      {"CR after the separator is a skipped blank", "A=\rx", Entries{{"A", "x"}}},
      {"blank and hash start a comment", "A=value # note", Entries{{"A", "value"}}},
      {"hash without blank before stays", "A=val#ue", Entries{{"A", "val#ue"}}},
      {"value cut before the last blank-hash", "A=a # b # c", Entries{{"A", "a # b"}}},
      {"hash as first character of the value stays", "A= #x", Entries{{"A", "#x"}}},
      {"no-break space before hash starts a comment", "A=x\xC2\xA0#c", Entries{{"A", "x"}}},
      {"UTF-8 blanks trimmed from the value", "A=\xC2\xA0x\xC2\x85", Entries{{"A", "x"}}},
      {"trimming keeps a character ending in byte 0xA0", "A=voil\xC3\xA0",
       Entries{{"A", "voil\xC3\xA0"}}},
      {"backslashes stay in unquoted values", R"(A=C:\dir\new)", Entries{{"A", R"(C:\dir\new)"}}},
      {"backtick is an ordinary character", "A=`x`", Entries{{"A", "`x`"}}},

      // Single-quoted values
      {"single quotes keep blanks", "A='  x  '", Entries{{"A", "  x  "}}},
      {"blank-hash inside single quotes stays", "A='a # b'", Entries{{"A", "a # b"}}},
      {"backslash-n inside single quotes stays", R"(A='a\nb')", Entries{{"A", R"(a\nb)"}}},
      {"no expansion inside single quotes", "B=x\nA='$B'", Entries{{"B", "x"}, {"A", "$B"}}},
      {"single quotes across lines", "A='one\ntwo'\nB=3", Entries{{"A", "one\ntwo"}, {"B", "3"}}},
      {"escaped single quote inside", R"(A='it\'s')", Entries{{"A", R"(it\'s)"}}},
      {"escaped single quote as last character", R"(A='a\'')", Entries{{"A", R"(a\)"}}},
      {"other quote kind at the end stays", R"(A='say "hi"')", Entries{{"A", R"(say "hi")"}}},
      {"empty single-quoted value", "A=''", Entries{{"A", ""}}},
      {"blanks before the opening quote", "A= \xC2\xA0'x'", Entries{{"A", "x"}}},

      // Double-quoted values
      {"backslash-n and backslash-r in double quotes", R"(A="a\nb\rc")", Entries{{"A", "a\nb\rc"}}},
      {"other escapes give the character", R"(A="\t\"\\\x")", Entries{{"A", R"(t"\x)"}}},
      {"escaped double quote as last character", R"(A="a\"")", Entries{{"A", R"(a\)"}}},
      {"double quotes keep blank-hash", R"(A="a # b")", Entries{{"A", "a # b"}}},
      {"double quotes across CRLF lines", "A=\"one\r\ntwo\"", Entries{{"A", "one\ntwo"}}},
      {"expansion inside double quotes", "B=x\nA=\"<$B>\"", Entries{{"B", "x"}, {"A", "<x>"}}},
      {"escaped dollar inside double quotes", "B=x\nA=\"\\$B\"", Entries{{"B", "x"}, {"A", "$B"}}},

      // After a closing quote
      {"next statement on the same line", "A='x' B=2", Entries{{"A", "x"}, {"B", "2"}}},
      {"comment after closing quote", "A=\"x\" # note\nB=2", Entries{{"A", "x"}, {"B", "2"}}},
      {"text after closing quote is a key", "A='x' junk\nB=2", kInvalid},
      {"unclosed single quote", "A='abc", kInvalid},
      {"unclosed double quote across lines", "A=\"abc\nB=1", kInvalid},
      {"only closing quote is escaped", R"(A="abc\")", kInvalid},

      // Variable expansion
      {"reference to an earlier key", "REF=v\nA=$REF", Entries{{"REF", "v"}, {"A", "v"}}},
      {"braced reference", "REF=v\nA=<${REF}>", Entries{{"REF", "v"}, {"A", "<v>"}}},
      {"name not set earlier gives empty text", "A=[$DOTENV_TEST_FROM_PROCESS]",
       Entries{{"A", "[]"}}},
      {"reference to a later key gives empty text", "A=$B\nB=1", Entries{{"A", ""}, {"B", "1"}}},
      {"reference uses the latest earlier value", "A=1\nA=2\nB=$A",
       Entries{{"A", "2"}, {"B", "2"}}},
      {"key refers to its own earlier value", "A=1\nA=${A}2", Entries{{"A", "12"}}},
      {"name is capitals, digits and underscore", "REF=v\nA=$REFx $REF_2",
       Entries{{"REF", "v"}, {"A", "vx "}}},
      {"escaped reference stays literal", R"(REF=v
A=\$REF \${REF})",
       Entries{{"REF", "v"}, {"A", "$REF ${REF}"}}},
      {"dollar without a name stays", "A=a$ $lower ${REF $ ${}",
       Entries{{"A", "a$ $lower ${REF $ ${}"}}},
      {"backslash before a lone dollar stays", R"(A=a\$ b)", Entries{{"A", R"(a\$ b)"}}},

      // Repeated keys
      {"duplicate key keeps position, takes last value", "A=1\nB=2\nA=3",
       Entries{{"A", "3"}, {"B", "2"}}},
  };
}

// The variable set here has the same name as the one in the "[$DOTENV_TEST_FROM_PROCESS]" row.
// That row expects "[]", so a parser that looked into the environment would give "[from process]"
// and fail.
TEST(DotenvParseTest, FollowsTheGrammar) {
  // Expansion must ignore the process environment.
  ASSERT_EQ(::setenv("DOTENV_TEST_FROM_PROCESS", "from process", 1), 0);
  for (const ParseCase& testCase : ParseCases()) {
    // Names the row in a failure message. The expectation below is not fatal, so one failing row
    // does not hide the rows after it.
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(dotenv::Parse(testCase.input), testCase.expected);
  }
  ::unsetenv("DOTENV_TEST_FROM_PROCESS");
}

// Gives each test a fresh directory and an environment in which the names in kNames are unset.
// Files go in through WriteFile, and results are read back through Env.
class DotenvLoadTest : public ::testing::Test {
 protected:
  // Clears the variables as well as making the directory, since a value inherited from the shell
  // that started the tests would win over the file and change the results.
  void SetUp() override {
    // mkdtemp needs a writable string that ends in six X characters and replaces them in place, so
    // pattern holds the real directory name after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "dotenv_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    for (const char* name : kNames) ::unsetenv(name);
  }

  // GoogleTest also runs this after a failed assertion in the test body, so neither variables nor
  // files reach the next test.
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    std::filesystem::remove_all(directory_);
  }

  // Writes the text into the test directory and returns the full path, ready to hand to Load.
  std::string WriteFile(const std::string& fileName, const std::string& text) const {
    std::string path = (directory_ / fileName).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can load the file. Binary mode keeps line ends exactly as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Keeps an unset variable (std::nullopt) apart from one set to empty text, which a plain string
  // could not do. The value is copied, so later changes to the environment do not affect it.
  static std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }

  // A test that sets or loads a further variable must add its name here, or the value stays in the
  // process for later tests.
  static constexpr const char* kNames[] = {"DOTENV_TEST_NEW", "DOTENV_TEST_SET",
                                           "DOTENV_TEST_EMPTY", "DOTENV_TEST_BAD"};
  // Set by SetUp once mkdtemp has succeeded; TearDown removes it with everything in it.
  std::filesystem::path directory_;
};

// A variable that is already set keeps its value, even when that value is empty. The file's last
// entry has an empty key, which setenv does not accept as a name, and Load must still return true
// and apply the other entries.
TEST_F(DotenvLoadTest, EnvironmentWinsOverFile) {
  ASSERT_EQ(::setenv("DOTENV_TEST_SET", "from env", 1), 0);
  ASSERT_EQ(::setenv("DOTENV_TEST_EMPTY", "", 1), 0);
  const std::string path = WriteFile(
      "app.env",
      "DOTENV_TEST_NEW=from file\nDOTENV_TEST_SET=from file\nDOTENV_TEST_EMPTY=from file\n"
      "=refused by the environment\n");

  EXPECT_TRUE(dotenv::Load(path));

  EXPECT_EQ(Env("DOTENV_TEST_NEW"), "from file");
  EXPECT_EQ(Env("DOTENV_TEST_SET"), "from env");
  // Empty text here means the variable is still set: had it been removed, Env would give
  // std::nullopt and the comparison would fail.
  EXPECT_EQ(Env("DOTENV_TEST_EMPTY"), "");
}

// Load without an argument looks for ".env" relative to the working directory, so the test has to
// move there for the call.
TEST_F(DotenvLoadTest, ReadsDotEnvInWorkingDirectoryByDefault) {
  WriteFile(".env", "DOTENV_TEST_NEW=default path");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(directory_);
  const bool loaded = dotenv::Load();
  // Goes back before the expectations run and before TearDown deletes the directory, so the
  // process is not left in a removed one.
  std::filesystem::current_path(previous);

  EXPECT_TRUE(loaded);
  EXPECT_EQ(Env("DOTENV_TEST_NEW"), "default path");
}

// The second call passes a path that exists but is a directory, so a check for existence alone
// would not be enough.
TEST_F(DotenvLoadTest, MissingFileOrDirectoryFails) {
  EXPECT_FALSE(dotenv::Load((directory_ / "missing.env").string()));
  EXPECT_FALSE(dotenv::Load(directory_.string()));
}

// The broken line stands between two good ones. DOTENV_TEST_BAD comes before it and must stay
// unset too, which rules out a loader that sets variables while it is still reading.
TEST_F(DotenvLoadTest, InvalidFileAppliesNothing) {
  const std::string path =
      WriteFile("bad.env", "DOTENV_TEST_BAD=1\nbroken line\nDOTENV_TEST_NEW=2");

  EXPECT_FALSE(dotenv::Load(path));

  EXPECT_EQ(Env("DOTENV_TEST_BAD"), std::nullopt);
  EXPECT_EQ(Env("DOTENV_TEST_NEW"), std::nullopt);
}

}  // namespace
