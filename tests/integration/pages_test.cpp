// Lists a page at a time: limit and after, the link to the next page, and
// pages walked while the table changes.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"

namespace {

using itest::ErrorText;
using itest::Headers;
using itest::Http;
using itest::Json;
using itest::Response;

// Checks keyset paging over the flights, bookings, passengers and transactions lists through real
// HTTP requests. Records are seeded once into the shared owner account; each test then requests
// pages, takes the ids from the JSON body and the next target from the Link header, and compares
// them with an unpaged listing or with the records it made. Following links until none is left is
// the basic walk, done by the fixture or, where the table has to change between pages, by the
// test's own loop. Records stay from one test to the next, so most counts are lower bounds or
// relative to a fresh booking.
std::vector<std::uint64_t> IdsOf(const Response& response) {
  std::vector<std::uint64_t> ids;
  const auto list = Json(response.body);
  // An error body is not an array; it gives no ids, so the caller's comparison fails instead of
  // the array access.
  if (!list.IsArray()) return ids;
  for (const auto& record : list.GetArray()) ids.push_back(record["ID"].GetUint64());
  return ids;
}

// The target a Link header of rel="next" points at; empty when there is none.
std::string NextTarget(const Response& response) {
  const std::string link = response.Header("Link");
  const std::string suffix = ">; rel=\"next\"";
  // The suffix is 13 characters, so anything under 15 cannot hold the opening bracket and a target
  // of at least one character.
  if (link.size() < suffix.size() + 2 || link.front() != '<' || !link.ends_with(suffix)) {
    return "";
  }
  // Drops the bracket and the suffix: for a 16-character header with target "/a", 16 - 13 - 1
  // leaves 2 characters from index 1.
  return link.substr(1, link.size() - suffix.size() - 1);
}

class PagesTest : public itest::ApiTest {
 protected:
  void SetUp() override {
    // Runs before each test, but a filled owner means the records are already there.
    if (!owner.auth.empty()) return;
    owner = NewAccount("pages-owner@example.com");
    const std::string flight = NewFlight(100);
    // Seven rounds leave at least seven records in each list, so pages of three need more than one
    // link.
    for (int i = 0; i < 7; ++i) {
      NewFlight(1);
      const std::string booking = Book(owner, flight);
      ASSERT_EQ(Post("/passengers/", R"({"booking_id":)" + booking + R"(,"name":"P"})").status,
                200);
      ASSERT_EQ(Post("/transactions/", R"({"booking_id":)" + booking + R"(,"amount":1})").status,
                200);
    }
  }

  // Follows the links from `first` to the last page; gives every id seen, in order.
  std::vector<std::uint64_t> Walk(const std::string& first, const Headers& headers,
                                  int* pages = nullptr) {
    std::vector<std::uint64_t> ids;
    std::string target = first;
    // The page cap ends the walk if links ever form a loop.
    for (int page = 0; !target.empty() && page < 1000; ++page) {
      // The link is requested exactly as the server spelled it, so a badly built target shows up
      // here.
      const Response response = http.Request("GET", target, {}, headers);
      EXPECT_EQ(response.status, 200) << target << ": " << response.body;
      EXPECT_FALSE(response.Header("Content-Length").empty()) << target;
      for (const std::uint64_t id : IdsOf(response)) ids.push_back(id);
      if (pages != nullptr) *pages = page + 1;
      target = NextTarget(response);
    }
    return ids;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the seeded account
  // must outlive them.
  static Account owner;
};

PagesTest::Account PagesTest::owner;

const std::vector<std::string> kLists = {"/flights/", "/bookings/", "/passengers/",
                                         "/transactions/"};

TEST_F(PagesTest, RefusesMalformedLimitsAndKeysOnEveryList) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // Pins the edges: limit runs from 1 to 1000 with leading zeros allowed, and after reaches the
  // largest signed 64-bit value. "%2B5" decodes to "+5", so a sign is refused, while a broken
  // escape in an unknown parameter does no harm.
  const std::vector<Case> cases = {
      {"limit=1", 200, ""},
      {"limit=1000", 200, ""},
      {"limit=0010", 200, ""},
      {"limit=0", 400, "Invalid limit"},
      {"limit=1001", 400, "Invalid limit"},
      {"limit=-1", 400, "Invalid limit"},
      {"limit=ten", 400, "Invalid limit"},
      {"limit=", 400, "Invalid limit"},
      {"limit=%2B5", 400, "Invalid limit"},
      {"limit=2.5", 400, "Invalid limit"},
      {"limit=2&limit=3", 400, "Invalid limit"},
      {"limit=%zz", 400, "Invalid limit"},
      {"after=0", 200, ""},
      {"after=9223372036854775807", 200, ""},
      {"after=9223372036854775808", 400, "Invalid after"},
      {"after=-1", 400, "Invalid after"},
      {"after=x", 400, "Invalid after"},
      {"after=", 400, "Invalid after"},
      {"limit=5&after=1%", 400, "Invalid after"},
      {"unknown=%zz&other", 200, ""},
  };
  for (const std::string& list : kLists) {
    for (const Case& c : cases) {
      const Response response = http.Request("GET", list + "?" + c.query, {}, owner.auth);
      EXPECT_EQ(response.status, c.status) << list << "?" << c.query << ": " << response.body;
      if (c.status != 200) {
        EXPECT_EQ(ErrorText(response), c.error) << list << "?" << c.query;
      }
    }
  }
}

TEST_F(PagesTest, WalksEveryListInKeyOrderAndEndsWithoutALink) {
  for (const std::string& list : kLists) {
    const std::vector<std::uint64_t> whole = IdsOf(http.Request("GET", list, {}, owner.auth));
    ASSERT_GE(whole.size(), 7U) << list;
    int pages = 0;
    EXPECT_EQ(Walk(list + "?limit=3", owner.auth, &pages), whole) << list;
    // Rounds up: 7 records give 9 / 3 = 3 pages, and 9 give 11 / 3 = 3, with no empty page at the
    // end.
    EXPECT_EQ(pages, static_cast<int>((whole.size() + 2) / 3)) << list;

    const Response first = http.Request("GET", list + "?limit=3", {}, owner.auth);
    // The key in the link is the last id of the page just served, since after excludes the key
    // itself.
    EXPECT_EQ(NextTarget(first), list + "?limit=3&after=" + std::to_string(whole[2])) << list;
    // A page that holds the rest exactly has nothing after it.
    const Response rest = http.Request(
        "GET", list + "?limit=3&after=" + std::to_string(whole[whole.size() - 4]), {}, owner.auth);
    // With seven records the key is whole[3], which leaves indexes 4 to 6.
    EXPECT_EQ(IdsOf(rest).size(), 3U) << list;
    EXPECT_FALSE(rest.HasHeader("Link")) << list;
  }
}

TEST_F(PagesTest, AfterAloneTakesTheDefaultPageAndSpellsItInTheLink) {
  // Guarantees more than 100 flights beyond the first, so the default page is full and still has a
  // link.
  for (int i = 0; i < 100; ++i) NewFlight(1);
  const std::vector<std::uint64_t> whole = IdsOf(http.Request("GET", "/flights/"));
  const Response page = http.Request("GET", "/flights/?after=" + std::to_string(whole[0]));
  const std::vector<std::uint64_t> ids = IdsOf(page);
  ASSERT_EQ(ids.size(), 100U);
  EXPECT_EQ(ids.front(), whole[1]);
  EXPECT_EQ(NextTarget(page), "/flights/?limit=100&after=" + std::to_string(ids.back()));
}

// The other parameters must come back in their raw spelling, "%41+b" undecoded and "y" without a
// value, while limit and after move to the end with the new key.
TEST_F(PagesTest, TheLinkKeepsTheOtherParametersAndTheProxysPrefix) {
  const Response response = http.Request("GET", "/passengers/?x=%41+b&limit=2&y&after=0", {},
                                         {{"X-Forwarded-Prefix", "/api"}});
  const std::vector<std::uint64_t> ids = IdsOf(response);
  ASSERT_EQ(ids.size(), 2U);
  EXPECT_EQ(NextTarget(response),
            "/api//passengers/?x=%41+b&y&limit=2&after=" + std::to_string(ids.back()));
}

TEST_F(PagesTest, BookingPagesHoldOnlyTheCallersBookings) {
  const Account other = NewAccount("pages-other@example.com");
  Book(other, NewFlight(1));
  const std::vector<std::uint64_t> mine = Walk("/bookings/?limit=2", owner.auth);
  // An exact count, so this has to run before the tests below, which book more for the same owner.
  EXPECT_EQ(mine.size(), 7U);
  EXPECT_EQ(Walk("/bookings/?limit=2", other.auth).size(), 1U);
  EXPECT_EQ(http.Request("GET", "/bookings/?limit=2").status, 401);
}

TEST_F(PagesTest, PassengersAndTransactionsOfOneBooking) {
  // A fresh booking starts with no passengers or transactions, which makes the exact counts below
  // hold.
  const std::string booking = Book(owner, NewFlight(1));
  for (const char* name : {"A", "B", "C"}) {
    ASSERT_EQ(Post("/passengers/", R"({"booking_id":)" + booking + R"(,"name":")" + name + R"("})")
                  .status,
              200);
  }
  ASSERT_EQ(Post("/transactions/", R"({"booking_id":)" + booking + R"(,"amount":2})").status, 200);
  EXPECT_EQ(IdsOf(http.Request("GET", "/passengers/?booking_id=" + booking)).size(), 3U);
  // Two pages, of two and one; a link that lost booking_id would bring in other bookings'
  // passengers.
  EXPECT_EQ(Walk("/passengers/?booking_id=" + booking + "&limit=2", {}).size(), 3U);
  EXPECT_EQ(IdsOf(http.Request("GET", "/transactions/?booking_id=" + booking)).size(), 1U);
  for (const std::string list : {"/passengers/", "/transactions/"}) {
    // Too large for 64 bits but still all digits, so it matches nothing rather than being refused.
    EXPECT_EQ(http.Request("GET", list + "?booking_id=99999999999999999999").body, "[]");
    for (const std::string bad : {"x", "-1", "", "1.0", "%2B1", "1&booking_id=1"}) {
      const Response refused = http.Request("GET", list + "?booking_id=" + bad);
      EXPECT_EQ(refused.status, 400) << list << bad;
      EXPECT_EQ(ErrorText(refused), "Invalid booking_id") << list << bad;
    }
  }
}

// Keyset pages see each record once, whatever changes between them: every
// record live for the whole walk is seen, none twice, in key order.
TEST_F(PagesTest, AWalkWhileRecordsComeAndGoSkipsAndRepeatsNothing) {
  const std::string flight = NewFlight(1000);
  const std::string booking = Book(owner, flight);
  struct List {
    std::string path;
    std::string table;
    // Creates one record and returns its id as text.
    std::function<std::string()> make;
  };
  const std::vector<List> lists = {
      {"/flights/", "flights", [&] { return NewFlight(1); }},
      {"/bookings/", "bookings", [&] { return Book(owner, flight); }},
      {"/passengers/", "passengers",
       [&] { return itest::IdOf(Post("/passengers/", R"({"booking_id":)" + booking + "}")); }},
      {"/transactions/", "transactions",
       [&] { return itest::IdOf(Post("/transactions/", R"({"booking_id":)" + booking + "}")); }},
  };
  for (const List& list : lists) {
    SCOPED_TRACE(list.path);
    std::vector<std::string> made;
    for (int i = 0; i < 40; ++i) made.push_back(list.make());
    std::set<std::uint64_t> lasting;
    std::vector<std::string> doomed;  // every other one, deleted one at a time during the walk
    // Even indexes last and odd ones are doomed, 20 of each, so the two kinds alternate in key
    // order.
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (i % 2 == 0) {
        lasting.insert(std::stoull(made[i]));
      } else {
        doomed.push_back(made[i]);
      }
    }
    std::vector<std::uint64_t> ids;
    std::string target = list.path + "?limit=3";
    // The walk ends although the table grows: each page takes three records and adds one, so 48
    // records need at most 24 pages.
    for (int page = 0; !target.empty() && page < 100; ++page) {
      const Response response = http.Request("GET", target, {}, owner.auth);
      ASSERT_EQ(response.status, 200) << response.body;
      for (const std::uint64_t id : IdsOf(response)) ids.push_back(id);
      target = NextTarget(response);
      // Between pages: one record more, and one of the doomed gone.
      list.make();
      if (!doomed.empty()) {
        // Marks the row deleted directly in the database. The highest key goes first, so deletions
        // begin ahead of the walk and can end up behind it.
        database->Exec("UPDATE " + list.table +
                       " SET deleted_at = now() WHERE id = " + doomed.back());
        doomed.pop_back();
      }
    }
    const std::set<std::uint64_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size()) << "a record listed twice";
    // Equal neighbours also count as sorted, which is why repeats are checked separately above.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Doomed records are not checked, as each may be seen or not depending on when it went.
    for (const std::uint64_t id : lasting) EXPECT_TRUE(distinct.contains(id)) << id << " skipped";
  }
}

}  // namespace
