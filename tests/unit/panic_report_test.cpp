/*
 * Checks the pieces of a panic report: the stack recorded at a throw, its listing with source
 * lines, the dump of the request, the final layout and the recognition of dropped connections. The
 * throw tests raise an exception in a small helper and then read diag::LastThrowTrace() on the
 * same thread, where a newer throw replaces the older trace. Several expectations quote statements
 * of these tests word for word, so changing such a statement means changing its expected text too.
 */
#include "diag/panic_report.hpp"
#include "diag/stack_listing.hpp"
#include "diag/throw_trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The message carries the line of the throw statement, so the test needs no line constant.
[[noreturn]] [[gnu::noinline]] void ThrowFromNamedHelper() {
  throw std::runtime_error(std::to_string(__LINE__));
}

// The exception is thrown inside the standard library, not by a throw statement here. Without
// noinline the function could lose its own stack frame, and its name is what the listing is
// searched for.
[[gnu::noinline]] int ReadPastTheEnd() {
  const std::vector<int> values{1, 2};
  return values.at(5);
}

// Splits at newlines and drops a tail that has none: "a\nb" gives just "a". Listings end in a
// newline, so nothing of them is lost.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Returns the line number of the throw as text, taken from the exception's message. It also serves
// as the second frame that the first test looks for.
std::string ThrowLineOfHelper() {
  try {
    ThrowFromNamedHelper();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(ThrowTrace, FirstFrameIsTheThrowStatement) {
  const std::string throwLine = ThrowLineOfHelper();
  ASSERT_FALSE(diag::LastThrowTrace().empty());

  // Each frame takes two lines, the location at an even index and the function with its source
  // text at the odd one after it. Indexes 1, 3 and 5 are thus the helper, its caller and the test
  // body.
  const std::vector<std::string> lines = Lines(diag::FormatStackListing(diag::LastThrowTrace()));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("panic_report_test.cpp:" + throwLine + " (0x"));
  EXPECT_THAT(lines[0], EndsWith(")"));
  EXPECT_EQ(lines[1],
            "\tThrowFromNamedHelper: throw std::runtime_error(std::to_string(__LINE__));");
  EXPECT_EQ(lines[3], "\tThrowLineOfHelper: ThrowFromNamedHelper();");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[5],
            "\tThrowTrace_FirstFrameIsTheThrowStatement_Test::TestBody: "
            "const std::string throwLine = ThrowLineOfHelper();");
}

TEST(ThrowTrace, SurvivesRethrowOfAStoredException) {
  std::exception_ptr stored;
  try {
    ThrowFromNamedHelper();
  } catch (...) {
    stored = std::current_exception();
  }
  try {
    // Rethrowing a stored exception runs no new throw statement at the original place, so the
    // trace must still begin at the helper and not here.
    std::rethrow_exception(stored);
  } catch (const std::exception&) {
    const std::vector<std::string> lines = Lines(diag::FormatStackListing(diag::LastThrowTrace()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[1], StartsWith("\tThrowFromNamedHelper: "));
  }
}

TEST(ThrowTrace, RecordsThrowsFromInsideTheSharedRuntime) {
  // This first throw leaves a trace behind, so that the last check can show the second throw
  // replaced it instead of adding to it.
  try {
    ThrowFromNamedHelper();
  } catch (const std::exception&) {
  }
  try {
    ReadPastTheEnd();
    FAIL() << "vector::at did not throw";
  } catch (const std::out_of_range&) {
    // The throw starts in library code, so the wanted frame need not come first and the whole
    // listing is searched.
    const std::string listing = diag::FormatStackListing(diag::LastThrowTrace());
    EXPECT_THAT(listing, HasSubstr("\tReadPastTheEnd: return values.at(5);\n"));
    EXPECT_THAT(listing, Not(HasSubstr("ThrowFromNamedHelper")));
  }
}

TEST(ThrowTrace, IsKeptPerThread) {
  ThrowLineOfHelper();
  // An owned copy, so a change to the recorded trace cannot alter both sides of the comparison.
  const std::vector<void*> before(diag::LastThrowTrace().begin(), diag::LastThrowTrace().end());
  // The exception is caught within the thread, as one that escapes would end the process. The join
  // makes sure the throw has happened before the traces are compared.
  std::thread([] {
    try {
      throw std::logic_error("elsewhere");
    } catch (const std::exception&) {
    }
  }).join();
  EXPECT_TRUE(std::ranges::equal(before, diag::LastThrowTrace()));
}

TEST(StackListing, UnknownAddressesReadAsQuestionMarks) {
  // No function lives at address 0x10, so file, function and source text turn into question marks
  // and the line number into 0. The address itself is still printed.
  void* const bogus[] = {reinterpret_cast<void*>(0x10)};
  EXPECT_EQ(diag::FormatStackListing(bogus), "???:0 (0x10)\n\t???: ???\n");
  EXPECT_EQ(diag::FormatStackListing({}), "");
}

TEST(StackListing, ShortFunctionNameKeepsClassAndFunction) {
  struct Case {
    std::string demangled;
    std::string expected;
  };
  // Namespaces, return types, template arguments, parameters and trailing qualifiers go, while an
  // enclosing class or function stays. The "<" of an operator must not be taken for a template
  // list, and a conversion operator keeps its target type. A lambda keeps its parameter list,
  // which is part of its name.
  const std::vector<Case> cases = {
      {"main", "main"},
      {"router::Router::Dispatch(http::Request const&) const", "Router::Dispatch"},
      {"diag::FormatStackListing(std::span<void* const, 18446744073709551615ul>)",
       "FormatStackListing"},
      {"(anonymous namespace)::Helper()", "Helper"},
      {"(anonymous namespace)::Describe[abi:cxx11](int)", "Describe"},
      {"void store::Cache<int, std::less<int> >::Put<std::string>(int&&) &&", "Cache::Put"},
      {"std::vector<int, std::allocator<int> >::_M_range_check(unsigned long) const",
       "vector::_M_range_check"},
      {"routes::Register(int)::{lambda(int, int)#1}::operator()(int, int) const",
       "Register::{lambda(int, int)#1}::operator()"},
      {"bool money::operator<(money::Amount const&, money::Amount const&)", "operator<"},
      {"money::Amount::operator std::string() const", "Amount::operator std::string"},
      {"flights::Search(flights::Query) [clone .actor]", "Search"},
      {"std::__cxx11::basic_string<char>::basic_string(char const*)", "basic_string::basic_string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.demangled);
    EXPECT_EQ(diag::ShortFunctionName(c.demangled), c.expected);
  }
}

TEST(RequestDump, SortsHeadersAndMasksAuthorization) {
  const std::vector<diag::HeaderLine> headers = {
      {"User-Agent", "curl/8.0"}, {"Authorization", "Bearer secret"}, {"host", "ignored:1"},
      {"Accept", "*/*"},          {"authorization", "Basic x"},       {"Accept", "text/plain"},
      {"Host", "ignored:2"},
  };
  // The Host line comes from the third argument, and both host headers in the list are left out
  // whatever their case. The rest is sorted by bytes, which puts the lower-case "authorization"
  // after "User-Agent". Headers of the same name keep the order they were given in, as the two
  // Accept lines show.
  EXPECT_EQ(diag::RequestDump("POST", "/flights?from=AMS", "example.test:8080", headers),
            "POST /flights?from=AMS HTTP/1.1\r\n"
            "Host: example.test:8080\r\n"
            "Accept: */*\r\n"
            "Accept: text/plain\r\n"
            "Authorization: *\r\n"
            "User-Agent: curl/8.0\r\n"
            "authorization: *\r\n"
            "\r\n");
  // Even with an empty host the Host line is written, and the blank line still ends the dump.
  EXPECT_EQ(diag::RequestDump("GET", "/", "", {}), "GET / HTTP/1.1\r\nHost: \r\n\r\n");
}

// Credentials are masked whatever the letter case the client wrote their
// names in; the line keeps the name as dumped. Names that merely contain a
// credential header's name are shown as sent.
TEST(RequestDump, MasksCredentialsInAnyLetterCase) {
  struct Case {
    std::string name;
    bool masked;
  };
  const std::vector<Case> cases = {
      {"Authorization", true},
      {"authorization", true},
      {"AUTHORIZATION", true},
      {"aUtHoRiZaTiOn", true},
      {"Proxy-Authorization", true},
      {"proxy-authorization", true},
      {"PROXY-AUTHORIZATION", true},
      {"Cookie", true},
      {"cookie", true},
      {"COOKIE", true},
      {"X-Authorization", false},
      {"Authorizations", false},
      {"Cookies", false},
      {"X-Cookie", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<diag::HeaderLine> headers = {{c.name, "Bearer secret"}};
    // The mask replaces the whole value, the scheme word "Bearer" included.
    const std::string line = c.name + (c.masked ? ": *" : ": Bearer secret") + "\r\n";
    EXPECT_EQ(diag::RequestDump("GET", "/", "h", headers),
              "GET / HTTP/1.1\r\nHost: h\r\n" + line + "\r\n");
  }
}

// Runs each test with the time zone set to UTC and restores the previous setting afterwards,
// because the expected reports contain fixed clock times.
class PanicReport : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (tz != nullptr) savedTz_ = tz;
    // Tells an unset TZ from an empty one, which savedTz_ alone could not, so that TearDown knows
    // whether to set or remove it.
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed variable; TearDown repeats the call after restoring it.
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(PanicReport, Layouts) {
  using namespace std::chrono;
  // The 999 milliseconds check that the time is cut and not rounded: the report says 07:08:09, not
  // 07:08:10.
  const system_clock::time_point when =
      sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{999};
  struct Case {
    std::string name;
    bool verbose;
    bool brokenConnection;
    std::string expected;
  };
  // A broken connection gets the request dump at either verbosity and no stack listing. Otherwise
  // the stack is always there and the dump is added when verbose. The escape sequences switch the
  // terminal to red and back, and the reset comes before the last newline.
  const std::vector<Case> cases = {
      {"verbose", true, false,
       "\n\n\x1b[31m2024/03/05 07:08:09 [Recovery] 2024/03/05 - 07:08:09 panic recovered:\n"
       "GET / HTTP/1.1\r\n\r\n\nboom\nf.cpp:1 (0x1)\n\tF: x\n\x1b[0m\n"},
      {"terse", false, false,
       "\n\n\x1b[31m2024/03/05 07:08:09 [Recovery] 2024/03/05 - 07:08:09 panic recovered:\n"
       "boom\nf.cpp:1 (0x1)\n\tF: x\n\x1b[0m\n"},
      {"broken connection, verbose", true, true,
       "\n\n\x1b[31m2024/03/05 07:08:09 boom\nGET / HTTP/1.1\r\n\r\n\x1b[0m\n"},
      {"broken connection, terse", false, true,
       "\n\n\x1b[31m2024/03/05 07:08:09 boom\nGET / HTTP/1.1\r\n\r\n\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const diag::PanicReportInput input{
        .when = when,
        .verbose = c.verbose,
        .brokenConnection = c.brokenConnection,
        .requestDump = "GET / HTTP/1.1\r\n\r\n",
        .panicText = "boom",
        .stackListing = "f.cpp:1 (0x1)\n\tF: x\n",
    };
    EXPECT_EQ(diag::FormatPanicReport(input), c.expected);
  }
}

TEST_F(PanicReport, NamesTheRequestId) {
  using namespace std::chrono;
  const system_clock::time_point when = sys_days{year{2024} / March / 5} + hours{7};
  struct Case {
    std::string name;
    bool brokenConnection;
    std::string expected;
  };
  // The request id line goes right before the panic text in a recovered report but right after it
  // for a broken connection. The Layouts test sets no id and expects no such line.
  const std::vector<Case> cases = {
      {"recovered", false,
       "\n\n\x1b[31m2024/03/05 07:00:00 [Recovery] 2024/03/05 - 07:00:00 panic recovered:\n"
       "X-Request-ID: abc-123\nboom\nf.cpp:1 (0x1)\n\x1b[0m\n"},
      {"broken connection", true,
       "\n\n\x1b[31m2024/03/05 07:00:00 boom\nX-Request-ID: abc-123\nGET / HTTP/1.1\r\n\r\n"
       "\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const diag::PanicReportInput input{
        .when = when,
        .verbose = false,
        .brokenConnection = c.brokenConnection,
        .requestDump = "GET / HTTP/1.1\r\n\r\n",
        .panicText = "boom",
        .stackListing = "f.cpp:1 (0x1)\n",
        .requestId = "abc-123",
    };
    EXPECT_EQ(diag::FormatPanicReport(input), c.expected);
  }
}

TEST(IsBrokenConnection, RecognisesClosedAndResetPeers) {
  namespace bs = boost::system;
  struct Case {
    std::string name;
    std::exception_ptr error;
    bool expected;
  };
  // Standard and Boost system errors are separate types, so both are covered. The "message only"
  // case carries the code EIO and is recognised by its text alone. The same kind of text in a
  // plain runtime_error does not count, as the last case shows.
  const std::vector<Case> cases = {
      {"std broken pipe",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::broken_pipe))),
       true},
      {"std reset by errno",
       std::make_exception_ptr(std::system_error(ECONNRESET, std::system_category(), "write")),
       true},
      {"boost broken pipe",
       std::make_exception_ptr(bs::system_error(bs::errc::make_error_code(bs::errc::broken_pipe))),
       true},
      {"boost reset",
       std::make_exception_ptr(
           bs::system_error(bs::error_code(ECONNRESET, bs::system_category()), "read")),
       true},
      {"message only",
       std::make_exception_ptr(
           std::system_error(EIO, std::generic_category(), "peer said: Connection reset by peer")),
       true},
      {"timeout",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::timed_out))),
       false},
      {"boost not connected",
       std::make_exception_ptr(
           bs::system_error(bs::errc::make_error_code(bs::errc::not_connected))),
       false},
      {"not a system error", std::make_exception_ptr(std::runtime_error("broken pipe")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exception_ptr gives no direct access to its exception, so it is rethrown and caught by
    // reference, which keeps the real type visible to the function under test.
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(diag::IsBrokenConnection(e), c.expected);
    }
  }
}

}  // namespace
