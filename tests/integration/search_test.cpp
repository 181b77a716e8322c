// Flight search: exact texts, departure windows over free-text departures,
// and the database's reading of an instant against the service's own.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "store/schema/schema_functions.hpp"
#include "wallclock/timestamp.hpp"

namespace {

using itest::ErrorText;
using itest::Json;
using itest::Response;

// Posts a small set of flights before the first test to run and lets the later tests search it
// over HTTP, with Found reducing each answer to the names its rows carry. Other tests ask the
// database directly, holding the SQL functions search_key and rfc3339_instant, and the indexes
// that serve them, against the service's own constant and parser. The flights stay for the whole
// suite, so a test that adds rows must give them places and airlines the others do not search for,
// as the long-text test does.
class SearchTest : public itest::ApiTest {
 protected:
  void SetUp() override {
    // gtest runs this before each test; posting again would put every name in the answers twice.
    if (!ids.empty()) return;
    struct Flight {
      const char* name;
      const char* airline;
      const char* from;
      const char* to;
      const char* departure;
    };
    // Creation order matters, as the expected lists follow it. The rows sit on the edges of one
    // UTC day: "early" falls half an hour before it by its offset, "midnight" exactly on its end.
    // The departures that are no instants must still be accepted when posted.
    const std::vector<Flight> flights = {
        {"early", "KL", "AMS", "JFK", "2027-01-05T00:30:00+01:00"},  // 01-04T23:30Z
        {"morning", "KL", "AMS", "JFK", "2027-01-05T09:00:00Z"},
        {"evening", "DL", "AMS", "JFK", "2027-01-05T18:00:00-05:00"},  // 01-05T23:00Z
        {"midnight", "KL", "AMS", "JFK", "2027-01-06T00:00:00Z"},
        {"free text", "KL", "AMS", "JFK", "now"},
        {"lower t", "KL", "AMS", "JFK", "2027-01-05t09:00:00Z"},
        {"no day", "KL", "AMS", "JFK", "2027-02-30T09:00:00Z"},
        {"other route", "KL", "AMS", "LHR", "2027-01-05T09:00:00Z"},
        {"no places", "", "", "", "2027-01-05T09:00:00Z"},
    };
    for (const Flight& flight : flights) {
      const Response created =
          Post("/flights/",
               fmt::format(R"({{"arrival":"{}","airline":"{}","from":"{}","to":"{}",)"
                           R"("departure":"{}","seats_available":1}})",
                           flight.name, flight.airline, flight.from, flight.to, flight.departure));
      ASSERT_EQ(created.status, 200) << created.body;
      ids.push_back(created.body);
    }
  }

  // The names (kept in `arrival`) of the flights a search answers, in key order.
  std::vector<std::string> Found(const std::string& query) {
    // The query goes into the target as it stands, so callers encode it themselves: a plus sign in
    // an offset is written %2B, since a bare one can be read as a space.
    const Response response = http.Request("GET", "/flights/?" + query);
    EXPECT_EQ(response.status, 200) << query << ": " << response.body;
    std::vector<std::string> names;
    const auto list = Json(response.body);
    if (!list.IsArray()) return names;
    for (const auto& flight : list.GetArray()) names.emplace_back(flight["arrival"].GetString());
    return names;
  }

  // Static because gtest builds a new fixture object for each test: an ordinary member would be
  // empty each time.
  static std::vector<std::string> ids;
};

std::vector<std::string> SearchTest::ids;

using Names = std::vector<std::string>;
// The window takes in its start and leaves out its end, so it holds "morning" and "evening"
// (23:00Z) but not "midnight".
constexpr const char* kDay =
    "departure_from=2027-01-05T00:00:00Z&departure_to=2027-01-06T00:00:00Z";

TEST_F(SearchTest, FiltersCombine) {
  struct Case {
    std::string query;
    Names names;
  };
  // An empty filter matches empty text rather than being ignored, and case counts. Any departure
  // bound drops the rows whose departure is no instant, while an unknown parameter changes
  // nothing. Reversed and zero-length windows answer an empty list, not an error. A start one
  // nanosecond past 09:00 drops "morning", and KL drops "evening", which leaves "midnight".
  const std::vector<Case> cases = {
      {"from=AMS&to=JFK&airline=DL", {"evening"}},
      {"from=AMS&to=LHR", {"other route"}},
      {"from=&to=&airline=", {"no places"}},
      {"from=ams", {}},
      {"to=JFK&" + std::string(kDay), {"morning", "evening"}},
      {"from=AMS&to=JFK&departure_from=2027-01-05T00:30:00%2B01:00",
       {"early", "morning", "evening", "midnight"}},
      {"from=AMS&to=JFK&departure_to=2027-01-05T09:00:00Z", {"early"}},
      {"from=AMS&to=JFK&departure_from=2027-01-06T00:00:00Z&departure_to=2027-01-05T00:00:00Z", {}},
      {"from=AMS&to=JFK&departure_from=2027-01-05T09:00:00Z&departure_to=2027-01-05T09:00:00Z", {}},
      {"airline=KL&to=JFK&departure_from=2027-01-05T09:00:00.000000001%2B00:00&departure_to=2028-"
       "01-01T00:00:00Z",
       {"midnight"}},
      {"from=AMS&to=JFK&unknown=1",
       {"early", "morning", "evening", "midnight", "free text", "lower t", "no day"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.query), c.names) << c.query;
}

TEST_F(SearchTest, RefusesBoundsThatAreNotInstants) {
  for (const std::string bound : {"departure_from", "departure_to"}) {
    // Each value breaks one rule, such as a missing offset, a space for the T, hour 24 or an
    // offset without minutes. The last one closes its parameter and opens it again: both instants
    // are well formed, and the repetition alone is refused.
    for (const std::string& value : std::vector<std::string>{
             "now", "2027-01-05", "2027-01-05T09:00:00", "2027-01-05%2009:00:00Z",
             "2027-01-05t09:00:00Z", "2027-02-30T00:00:00Z", "2027-01-05T24:00:00Z",
             "2027-01-05T09:00:00+01", "",
             "2027-01-05T09:00:00Z&" + bound + "=2027-01-05T09:00:00Z"}) {
      const Response response = http.Request("GET", "/flights/?" + bound + "=" + value);
      EXPECT_EQ(response.status, 400) << bound << "=" << value;
      EXPECT_EQ(ErrorText(response), "Invalid " + bound) << bound << "=" << value;
    }
  }
  // %FF decodes to a byte that cannot occur in UTF-8, so the text is refused before it can be
  // compared.
  const Response badText = http.Request("GET", "/flights/?airline=%FF");
  EXPECT_EQ(badText.status, 400);
  EXPECT_EQ(ErrorText(badText), "Invalid airline");
}

TEST_F(SearchTest, PagesOfASearchKeepItsFiltersInTheLink) {
  const std::string query = "from=AMS&to=JFK&" + std::string(kDay);
  const Response first = http.Request("GET", "/flights/?" + query + "&limit=1");
  ASSERT_EQ(first.status, 200);
  // The key of the page's last row is where the next page starts: here that of "morning", the
  // first of the two flights in the window.
  const std::string last = std::to_string(Json(first.body)[0]["ID"].GetUint64());
  // Compared as a whole string, so the filters must come back in the order and the encoding they
  // were sent in.
  EXPECT_EQ(first.Header("Link"),
            "</flights/?" + query + "&limit=1&after=" + last + ">; rel=\"next\"");
  const Response second = http.Request("GET", "/flights/?" + query + "&limit=1&after=" + last);
  EXPECT_EQ(Json(second.body)[0]["arrival"].GetString(), std::string("evening"));
  // This page is full at one row and still has no Link, so a full page alone must not be taken as
  // a sign that more follow.
  EXPECT_FALSE(second.HasHeader("Link"));
}

// Each filter can be answered through an index: a condition that drifted
// from the expression its index holds would leave the index unused.
TEST_F(SearchTest, EachFilterCanUseAnIndex) {
  struct Case {
    std::string condition;
    std::vector<std::string> indexes;  // any of them
  };
  // The conditions must be spelled as the index expressions are, since PostgreSQL matches
  // expressions by structure. The two numbers are the bounds of kDay in seconds since 1970. A
  // condition on "from" alone may be served by either of two indexes, and the planner's choice is
  // left open.
  const std::vector<Case> cases = {
      {R"(search_key("flights"."from") = search_key('AMS'))",
       {"idx_flights_from_search", "idx_flights_route_search"}},
      {R"(search_key("flights"."to") = search_key('JFK'))", {"idx_flights_to_search"}},
      {R"(search_key("flights"."airline") = search_key('KL'))", {"idx_flights_airline_search"}},
      {R"(search_key("flights"."from") = search_key('AMS') AND )"
       R"(search_key("flights"."to") = search_key('JFK'))",
       {"idx_flights_route_search"}},
      {R"(rfc3339_instant("flights"."departure") >= 1799107200::numeric AND )"
       R"(rfc3339_instant("flights"."departure") < 1799193600::numeric)",
       {"idx_flights_departure"}},
  };
  for (const Case& c : cases) {
    // On a table of a few rows the planner would choose a sequential scan whatever indexes exist.
    // The setting only makes such a scan look very costly, so one still shows up in the plan when
    // no index fits.
    const itest::Rows lines = database->Query(
        "SET enable_seqscan = off; EXPLAIN (FORMAT TEXT) SELECT * FROM flights WHERE " +
        c.condition);
    std::string plan;
    for (const auto& line : lines) plan += line[0] + "\n";
    const bool used = std::ranges::any_of(
        c.indexes, [&](const std::string& index) { return plan.find(index) != std::string::npos; });
    EXPECT_TRUE(used) << plan;
  }
}

// Every search key is bounded, and a short text is its own key: the service
// compares a text itself only from kWholeSearchKeyBytes bytes on.
TEST_F(SearchTest, ShortTextsAreTheirOwnSearchKeys) {
  const std::size_t whole = store::kWholeSearchKeyBytes;
  // Tests both sides of the limit: one byte below it the key equals the text, and at the limit it
  // no longer does.
  EXPECT_EQ(
      Scalar(fmt::format("SELECT search_key(repeat('a', {0})) = repeat('a', {0})", whole - 1)),
      "t");
  EXPECT_EQ(Scalar(fmt::format("SELECT search_key(repeat('a', {0})) = repeat('a', {0})", whole)),
            "f");
  // Counts bytes, not characters: 32 two-byte characters make 64, and the 32 hex digits of an MD5
  // bring it to 96.
  EXPECT_EQ(Scalar("SELECT octet_length(search_key(repeat('\u00e9', 5000)))"), "96");
}

// Texts of any length are stored and found; a short text that spells a long
// text's key is not taken for it, nor the long text for it.
TEST_F(SearchTest, FindsTextsOfAnyLength) {
  std::string longest;
  // The unsigned product wraps, giving scattered but repeatable digits: "0", "9e3779b1",
  // "3c6ef362" and so on. A repetitive text could be compressed to fit a B-tree entry, which holds
  // about 2700 bytes on default pages; this one is meant to stay too long for that.
  for (int i = 0; longest.size() < 3000; ++i) longest += fmt::format("{:x}", i * 2654435761U);
  longest.resize(3000);
  // Built as the key of a long text is, from its first 32 characters and its MD5, so the two texts
  // meet under one key and only comparing the texts themselves tells them apart.
  const std::string lookalike = Scalar("SELECT left(" + database->Literal(longest) +
                                       ", 32) || md5(" + database->Literal(longest) + ")");
  const std::string flight = fmt::format(
      R"({{"arrival":"long","airline":"{0}","from":"{0}","to":"{0}","departure":"{0}"}})", longest);
  const Response created = Post("/flights/", flight);
  ASSERT_EQ(created.status, 200) << created.body.substr(0, 200);
  const Response twin = Post("/flights/", fmt::format(R"({{"arrival":"twin","from":"{0}",)"
                                                      R"("to":"{0}","airline":"{0}"}})",
                                                      lookalike));
  ASSERT_EQ(twin.status, 200) << twin.body;
  // Moves "to" and "airline" to the long text and leaves "from" on the short one, so the searches
  // below also show that an update is found by its new values and no longer by its old ones.
  const Response changed = http.Request("PUT", "/flights/" + itest::IdOf(twin),
                                        fmt::format(R"({{"arrival":"changed","from":"{0}",)"
                                                    R"("to":"{1}","airline":"{1}"}})",
                                                    lookalike, longest));
  ASSERT_EQ(changed.status, 200) << changed.body.substr(0, 200);

  EXPECT_EQ(Found("from=" + longest), Names{"long"});
  EXPECT_EQ(Found("from=" + lookalike), Names{"changed"});
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(Found("to=" + longest + "&limit=5"), (Names{"long", "changed"}));
  EXPECT_EQ(Found("airline=" + longest + "&from=" + lookalike), Names{"changed"});
  EXPECT_EQ(Found("to=" + lookalike), Names{});
}

// The database reads a departure by the grammar the service reads a bound
// by, to the same instant.
TEST_F(SearchTest, TheDatabaseReadsInstantsAsTheServiceDoes) {
  // Nothing here says which texts are valid: the test asks only that both readers agree. A change
  // to the grammar on one side therefore has to be made on the other too.
  const std::vector<std::string> texts = {
      "2027-01-05T09:00:00Z",
      "2027-01-05T10:00:00+01:00",
      "2027-01-05T09:00:00.5-00:30",
      "1969-12-31T23:59:59.999999999Z",
      "0000-01-01T00:00:00Z",
      "0000-02-29T12:00:00Z",
      "9999-12-31T23:59:59+23:59",
      "2024-02-29T00:00:00Z",
      "2100-02-29T00:00:00Z",
      "2000-02-29T00:00:00Z",
      "2027-04-31T00:00:00Z",
      "2027-13-01T00:00:00Z",
      "2027-00-10T00:00:00Z",
      "2027-01-00T00:00:00Z",
      "2027-01-05T09:00:60Z",
      "2027-01-05T09:60:00Z",
      "2027-01-05T09:00:00.Z",
      "2027-01-05T09:00:00.1234567891Z",
      "2027-01-05T09:00:00+24:00",
      "2027-01-05T09:00:00z",
      "2027-01-05T09:00:00",
      "27-01-05T09:00:00Z",
      " 2027-01-05T09:00:00Z",
      "2027-01-05T09:00:00Z ",
      "now",
      "",
  };
  for (const std::string& text : texts) {
    const std::optional<wallclock::Timestamp> parsed = wallclock::ParseRfc3339(text);
    const std::string read =
        Scalar("SELECT rfc3339_instant(" + database->Literal(text) + ")::text");
    if (!parsed) {
      // A number's text is never empty, so an empty answer means the function gave no instant.
      EXPECT_EQ(read, "") << text;
      continue;
    }
    // Compared as exact decimals: the seconds and nanoseconds the service read.
    EXPECT_EQ(Scalar(fmt::format("SELECT rfc3339_instant({}) = {}::numeric + {}::numeric / 1e9",
                                 database->Literal(text), parsed->seconds, parsed->nanos)),
              "t")
        << text << " read as " << read;
  }
}

// Every day of every month, real or not, in years that are leap years or not
// by each of the calendar's rules, read by both to the same instant or to none.
TEST_F(SearchTest, TheDatabaseReadsEveryCalendarDayAsTheServiceDoes) {
  const std::vector<std::string> years = {"0000", "0001", "0004", "0100", "0400",
                                          "1900", "1969", "1970", "2000", "2023",
                                          "2024", "2100", "2400", "9996", "9999"};
  const std::vector<std::string> endings = {"T12:34:56Z", "T00:00:00.000000001+05:30",
                                            "T23:59:59-23:59", "T07:08:09.5Z"};
  std::vector<std::string> texts;
  for (const std::string& year : years) {
    for (int month = 0; month <= 13; ++month) {
      for (int day = 0; day <= 32; ++day) {
        // The endings take turns by the count of texts so far. A month adds 33 texts, one more
        // than a multiple of four, so a given day gets a different ending in the next month.
        texts.push_back(fmt::format("{}-{:02}-{:02}{}", year, month, day,
                                    endings[texts.size() % endings.size()]));
      }
    }
  }
  std::string list;
  // One array carries all 6930 texts (15 years, 14 months, 33 days), which spares a query for
  // each.
  for (const std::string& text : texts) list += (list.empty() ? "" : ",") + database->Literal(text);
  // The ordinality keeps the rows in the order of the array, so that row i answers text i. Taking
  // the floor keeps the fraction positive before 1970: 1969-12-31T07:08:09.5Z is -60710.5, read as
  // -60711 seconds and 500000000 nanoseconds.
  const itest::Rows read = database->Query(
      "SELECT t, coalesce(floor(rfc3339_instant(t))::text, 'none'), "
      "coalesce(((rfc3339_instant(t) - floor(rfc3339_instant(t))) * 1e9)::bigint::text, 'none') "
      "FROM unnest(ARRAY[" +
      list + "]) WITH ORDINALITY AS x(t, n) ORDER BY n");
  // Stops the test here on a mismatch, as the loop below indexes the rows by the position of the
  // text.
  ASSERT_EQ(read.size(), texts.size());
  int real = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::optional<wallclock::Timestamp> parsed = wallclock::ParseRfc3339(texts[i]);
    const itest::Rows::value_type expected =
        parsed ? itest::Rows::value_type{texts[i], std::to_string(parsed->seconds),
                                         std::to_string(parsed->nanos)}
               : itest::Rows::value_type{texts[i], "none", "none"};
    EXPECT_EQ(read[i], expected);
    real += parsed ? 1 : 0;
  }
  // 0000, 0004, 0400, 2000, 2024, 2400 and 9996 are leap years.
  EXPECT_EQ(real, 15 * 365 + 7);
}

}  // namespace
