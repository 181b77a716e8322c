/*
 * Feeds raw query strings to the listing code and checks what comes out: decoded parameters, a
 * page, a link to the next page, and an SQL condition with its values. router::Query is the base
 * of it all: PageOf, NextPageLink and FlightSearch take one and look up their parameters in it.
 * Results have two layers, since a call can fail, or succeed and find that the parameter was not
 * given. The tests therefore check for failure first and look inside the result only afterwards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "listing/filters.hpp"
#include "listing/page.hpp"
#include "router/query.hpp"
#include "store/schema/schema_functions.hpp"

namespace {

TEST(QueryTest, DecodesValuesAndReportsTheParameterItWasAskedFor) {
  struct Case {
    std::string raw;
    std::optional<std::string> value;  // of "p"; nullopt: absent
    bool invalid = false;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"q=1", std::nullopt},
      {"p=1", "1"},
      {"p=", ""},
      {"p", ""},
      {"p=a+b%20c", "a b c"},
      {"%70=x", "x"},  // the name is decoded too
      {"p=%2B5", "+5"},
      {"p=%C3%A9", "\xC3\xA9"},
      {"p=a=b", "a=b"},
      {"&&p=1&", "1"},
      {"%zz=1&p=2", "2"},  // a name that does not decode is nobody's
      {"p=%zz", std::nullopt, true},
      {"p=%4", std::nullopt, true},
      {"p=%", std::nullopt, true},
      {"p=%FF", std::nullopt, true},  // not UTF-8
      {"p=%00", std::nullopt, true},
      {"p=1&p=1", std::nullopt, true},
      {"p=1&%70=2", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const router::Query query(c.raw);
    const auto value = query.Value("p", "Invalid p");
    // An absent parameter is a success holding nullopt, so !value is true for a refused one alone.
    // ASSERT ends the test on a mismatch, before the lines below read an error or a value that is
    // not there.
    ASSERT_EQ(!value, c.invalid);
    if (c.invalid) {
      EXPECT_EQ(value.Error().text, "Invalid p");
      EXPECT_TRUE(value.Error().Is(failure::Kind::BadInput));
    } else {
      EXPECT_EQ(*value, c.value);
    }
  }
}

// Names are compared decoded, so li%6Dit goes out along with limit, while the pairs that stay keep
// their raw spelling: b=%41+x is not turned into b=A x. The empty pair between && disappears, and
// %zz=1 stays because its name matches nothing.
TEST(QueryTest, KeepsTheOtherPairsAsSentInTheirOrder) {
  const router::Query query("b=%41+x&limit=5&&a&after=3&li%6Dit=9&%zz=1");
  EXPECT_EQ(query.RawWithout({"limit", "after"}), "b=%41+x&a&%zz=1");
  EXPECT_EQ(router::Query("limit=5").RawWithout({"limit", "after"}), "");
}

TEST(PageTest, ReadsLimitAndAfter) {
  struct Case {
    std::string raw;
    std::optional<store::Page> page;
    std::string error;  // empty: no failure
  };
  // limit runs from 1 to 1000 and after from 0 to 2^63-1. 18446744073709551617 is 2^64+1, which
  // would pass as 1 if the reader let it wrap around. Either parameter alone is enough to ask for
  // a page; with neither there is none.
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"x=1", std::nullopt, ""},
      {"limit=1", store::Page{0, 1}, ""},
      {"limit=1000&after=7", store::Page{7, 1000}, ""},
      {"after=7", store::Page{7, listing::kDefaultPageLimit}, ""},
      {"after=9223372036854775807", store::Page{9223372036854775807, 100}, ""},
      {"limit=0", std::nullopt, "Invalid limit"},
      {"limit=1001", std::nullopt, "Invalid limit"},
      {"limit=18446744073709551617", std::nullopt, "Invalid limit"},
      {"limit= 5", std::nullopt, "Invalid limit"},
      {"limit=5&after=-1", std::nullopt, "Invalid after"},
      {"after=9223372036854775808", std::nullopt, "Invalid after"},
      {"after=1e3", std::nullopt, "Invalid after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto page = listing::PageOf(router::Query(c.raw));
    ASSERT_EQ(!page, !c.error.empty());
    if (!page) {
      EXPECT_EQ(page.Error().text, c.error);
      continue;
    }
    // page is a result around an optional: this compares whether a page was asked for at all, and
    // the fields are read only if one was.
    ASSERT_EQ(page->has_value(), c.page.has_value());
    if (*page) {
      EXPECT_EQ((*page)->after, c.page->after);
      EXPECT_EQ((*page)->limit, c.page->limit);
    }
  }
}

TEST(PageTest, TheNextLinkCannotBreakOutOfItsBrackets) {
  const router::Query query("q=%3E&r=a>b\"c");
  // The > in the path and the > and quote in the query are escaped, since they could end the link
  // target early. %3E, already escaped, is not escaped again to %253E. The new after is the last
  // argument, 42, and limit comes from the page.
  EXPECT_EQ(listing::NextPageLink("/x>y/", std::nullopt, query, store::Page{0, 2}, 42),
            "</x%3Ey/?q=%3E&r=a%3Eb%22c&limit=2&after=42>; rel=\"next\"");
  // A target starting with // would name another host. The prefix comes out with a single leading
  // slash and without its dot, so the link remains a path.
  EXPECT_EQ(
      listing::NextPageLink("/flights/", "//evil.example", router::Query(""), store::Page{0, 5}, 9),
      "</evilexample//flights/?limit=5&after=9>; rel=\"next\"");
}

TEST(FlightSearchTest, ComparesEachGivenFilterAndRefusesBoundsThatAreNoInstants) {
  const auto all = listing::FlightSearch(router::Query("limit=5"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->condition, "");
  EXPECT_FALSE(all->planPerRun);

  // The + of the offset is sent as %2B because a bare + decodes to a space. An empty from= still
  // counts as a filter and is compared with the empty text.
  const auto search = listing::FlightSearch(router::Query(
      "to=JFK&from=&departure_to=2027-01-06T00:00:00%2B01:00&departure_from=2027-01-05T00:00:00Z"));
  ASSERT_TRUE(search);
  // Conditions come in a fixed order, not that of the query, and the values must follow the same
  // order as the placeholders. The lower bound is inclusive and the upper exclusive. Midnight at
  // +01:00 is 23:00 UTC the day before, hence 1799190000, 82800 seconds after the lower bound.
  EXPECT_EQ(search->condition, R"(search_key("flights"."from") = search_key(?) AND )"
                               R"(search_key("flights"."to") = search_key(?) AND )"
                               R"(rfc3339_instant("flights"."departure") >= ?::numeric AND )"
                               R"(rfc3339_instant("flights"."departure") < ?::numeric)");
  ASSERT_EQ(search->values.size(), 4U);
  EXPECT_EQ(search->values[0].value, "");
  EXPECT_EQ(search->values[1].value, "JFK");
  EXPECT_EQ(search->values[2].value, "1799107200");
  EXPECT_EQ(search->values[3].value, "1799190000");
  EXPECT_TRUE(search->planPerRun);
  for (const std::string raw :
       {"departure_from=tomorrow", "departure_to=2027-01-05T00:00:00", "airline=%zz"}) {
    SCOPED_TRACE(raw);
    const auto refused = listing::FlightSearch(router::Query(raw));
    ASSERT_FALSE(refused);
    // The message names the parameter, cut here from the text before the equals sign.
    EXPECT_EQ(refused.Error().text, "Invalid " + raw.substr(0, raw.find('=')));
  }
}

// A text whose search key is a digest is compared itself as well; a shorter
// one is its own key.
TEST(FlightSearchTest, ComparesALongTextItselfBesideItsKey) {
  // These two lengths sit on either side of the limit: one byte less is compared by key alone, the
  // full length by key and text.
  const std::string shortest(store::kWholeSearchKeyBytes - 1, 'a');
  const std::string longest(store::kWholeSearchKeyBytes, 'b');
  const auto search =
      listing::FlightSearch(router::Query("airline=" + shortest + "&from=" + longest));
  ASSERT_TRUE(search);
  EXPECT_EQ(search->condition,
            R"(search_key("flights"."from") = search_key(?) AND "flights"."from" = ? AND )"
            R"(search_key("flights"."airline") = search_key(?))");
  // Two filters need three values, because the long text fills two placeholders.
  ASSERT_EQ(search->values.size(), 3U);
  EXPECT_EQ(search->values[0].value, longest);
  EXPECT_EQ(search->values[1].value, longest);
  EXPECT_EQ(search->values[2].value, shortest);
}

// Each bound goes as the exact decimal of the instant the service read.
TEST(FlightSearchTest, SendsEachBoundAsItsExactSeconds) {
  // Whole seconds go without a fraction, others with nine digits. Before 1970 the fraction still
  // counts forward in the text: 23:59:58.25 is 1.75 seconds before the epoch, so -1.750000000. The
  // last row has twenty digits, more than a double can hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2027-01-05T09:00:00Z", "1799139600"},
      {"2027-01-05T09:00:00.5-00:30", "1799141400.500000000"},
      {"1969-12-31T23:59:59.999999999Z", "-0.000000001"},
      {"1969-12-31T23:59:58.25Z", "-1.750000000"},
      {"1970-01-01T00:00:00Z", "0"},
      {"0000-01-01T00:00:00.000000001Z", "-62167219199.999999999"},
  };
  for (const auto& [bound, seconds] : cases) {
    SCOPED_TRACE(bound);
    const auto search = listing::FlightSearch(router::Query("departure_from=" + bound));
    ASSERT_TRUE(search);
    ASSERT_EQ(search->values.size(), 1U);
    EXPECT_EQ(search->values[0].value, seconds);
  }
}

}  // namespace
