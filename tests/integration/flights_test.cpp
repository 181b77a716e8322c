/*
 * Drives the flights API over HTTP and checks each answer against the row that SQL finds in the
 * table. The tests of the fixture share one database and one running service, so rows pile up from
 * test to test; each test therefore works with ids it created itself or compares counts taken
 * around a request. The empty listing needs a table without rows, so that test starts a database
 * and a service of its own.
 */
#include <rapidjson/document.h>

#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using itest::Database;
using itest::Http;
using itest::Response;
using itest::Service;

// A parse error marks the test as failed but does not stop it. The document keeps its own copies
// of the strings, so it may outlive the text.
rapidjson::Document Json(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

// RapidJSON keeps members in the order they were written, so comparing this list also checks the
// order of the fields.
std::vector<std::string> Keys(const rapidjson::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.GetObject()) keys.emplace_back(member.name.GetString());
  return keys;
}

class FlightsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new Database();
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(*database);
    options.environment = {{"SERVICE_MODE", "release"}};
    service = new Service(options);
  }
  static void TearDownTestSuite() {
    // The service's settings point at the database, so the service goes first.
    delete service;
    delete database;
  }

  // Creates a flight over HTTP and gives its id.
  std::string Create(const std::string& body) {
    const Response response = http.Request("POST", "/flights/", body);
    EXPECT_EQ(response.status, 200) << response.body;
    return std::to_string(Json(response.body)["ID"].GetUint64());
  }

  // Reads the table directly, so a row marked as deleted is still found. Tests index the result by
  // column: 0 to 4 are the texts, 5 the price, 6 the seats, 7 updated_at and 8 "t" or "f" for
  // deleted. An id without a row gives an empty vector, which callers check before indexing where
  // the row might be missing.
  std::vector<std::string> Row(const std::string& id) {
    const itest::Rows rows = database->Query(
        "SELECT airline, \"from\", \"to\", departure, arrival, price, seats_available, "
        "updated_at, deleted_at IS NOT NULL FROM flights WHERE id = " +
        id);
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  // Rows marked as deleted count too.
  std::string Count() { return database->Query("SELECT count(*) FROM flights")[0][0]; }

  static Database* database;
  static Service* service;
  Http http;
};

Database* FlightsTest::database = nullptr;
Service* FlightsTest::service = nullptr;

// The body is read as JSON although its content type says plain text, and neither the markup nor
// the negative seat count is refused or altered on its way to the table.
TEST_F(FlightsTest, CreateStoresTheBodyAsSentAndAnswersInFieldOrder) {
  const Response response = http.Request(
      "POST", "/flights/",
      R"({"airline":"<b>Air","from":"CDG","to":"JFK","departure":"9am","arrival":"noon",)"
      R"("price":120.5,"seats_available":-3})",
      {{"Content-Type", "text/plain"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(response.body.find(R"("airline":"\u003cb\u003eAir")"), std::string::npos);
  const auto flight = Json(response.body);
  EXPECT_EQ(Keys(flight), (std::vector<std::string>{"ID", "CreatedAt", "UpdatedAt", "DeletedAt",
                                                    "airline", "from", "to", "departure", "arrival",
                                                    "price", "seats_available"}));
  EXPECT_TRUE(flight["DeletedAt"].IsNull());
  EXPECT_EQ(std::string(flight["CreatedAt"].GetString()), flight["UpdatedAt"].GetString());
  const std::string id = std::to_string(flight["ID"].GetUint64());
  const auto row = Row(id);
  ASSERT_FALSE(row.empty());
  // Only the first seven columns have values known beforehand; the two after them are updated_at
  // and the deletion flag.
  EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 7),
            (std::vector<std::string>{"<b>Air", "CDG", "JFK", "9am", "noon", "120.5", "-3"}));
}

// Keys match whatever their case, the last of two equal keys wins, and a null or absent key leaves
// an empty text or zero. A value of the wrong type or broken JSON answers 400 with the exact
// message listed. The number 1e2 is stored as 100.
TEST_F(FlightsTest, BindingRules) {
  struct Case {
    std::string body;
    int status;
    std::string error;                // for 400
    std::vector<std::string> stored;  // airline, from, to, departure, arrival, price, seats
  };
  const std::vector<Case> cases = {
      {"{}", 200, "", {"", "", "", "", "", "0", "0"}},
      {R"({"Airline":"KL","SEATS_AVAILABLE":4,"PRICE":1e2})",
       200,
       "",
       {"KL", "", "", "", "", "100", "4"}},
      {R"({"airline":"a","airline":"b","to":null})", 200, "", {"b", "", "", "", "", "0", "0"}},
      {R"({"price":"100","airline":"x"})",
       400,
       "json: cannot unmarshal string into field Flight.price of type float64",
       {}},
      {R"({"seats_available":1.5})",
       400,
       "json: cannot unmarshal number 1.5 into field Flight.seats_available of type int64",
       {}},
      {"", 400, "EOF", {}},
      {R"({"airline":)", 400, "unexpected EOF", {}},
      {R"({"airline" 1})", 400, "invalid character '1' after object key", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken anew for each case, because the accepted ones add a row.
    const std::string before = Count();
    const Response response = http.Request("POST", "/flights/", c.body);
    ASSERT_EQ(response.status, c.status) << response.body;
    if (c.status == 400) {
      EXPECT_EQ(Json(response.body)["error"].GetString(), c.error);
      EXPECT_EQ(Count(), before) << "nothing is stored after a binding failure";
      continue;
    }
    const auto row = Row(std::to_string(Json(response.body)["ID"].GetUint64()));
    EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 7), c.stored);
  }
}

// CreatedAt is sent as the number 5, which is no timestamp, so the 200 shows that the key is
// skipped rather than converted. Had the sent DeletedAt been stored, the new flight would not be
// found by the GET that follows.
TEST_F(FlightsTest, ServerOwnedKeysInABodyAreIgnored) {
  const std::string other = Create(R"({"airline":"other"})");
  const Response created =
      http.Request("POST", "/flights/",
                   R"({"ID":)" + other +
                       R"(,"DeletedAt":"2020-01-01T00:00:00Z","CreatedAt":5,"airline":"new"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const auto flight = Json(created.body);
  EXPECT_NE(std::to_string(flight["ID"].GetUint64()), other);
  EXPECT_TRUE(flight["DeletedAt"].IsNull());
  EXPECT_EQ(http.Request("GET", "/flights/" + std::to_string(flight["ID"].GetUint64())).status,
            200);

  // An update writes the row named by the path, whatever "ID" the body holds.
  const std::string id = Create(R"({"airline":"mine"})");
  const Response updated =
      http.Request("PUT", "/flights/" + id, R"({"ID":)" + other + R"(,"airline":"changed"})");
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(Row(id)[0], "changed");
  EXPECT_EQ(Row(other)[0], "other");
}

TEST_F(FlightsTest, UpdateChangesOnlyTheKeysSentAndNothingOnFailure) {
  const std::string id =
      Create(R"({"airline":"AF","from":"CDG","to":"JFK","price":99.5,"seats_available":7})");
  const auto before = Row(id);

  const Response updated = http.Request("PUT", "/flights/" + id, R"({"price": 120})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Json(updated.body)["price"].GetDouble(), 120);
  const auto after = Row(id);
  EXPECT_EQ(after[5], "120");
  // Columns 3 and 4 are left out of the comparison; they were not sent at creation either.
  EXPECT_EQ((std::vector<std::string>{after[0], after[1], after[2], after[6]}),
            (std::vector<std::string>{"AF", "CDG", "JFK", "7"}));
  EXPECT_NE(after[7], before[7]) << "updated_at moves";

  const Response malformed = http.Request("PUT", "/flights/" + id, R"({"price": 1, "to": )");
  EXPECT_EQ(malformed.status, 400);
  // Compares whole rows, so an unwanted change of updated_at would show as well.
  EXPECT_EQ(Row(id), after);

  // The valid airline comes before the mistyped price, so a handler that saved keys as it met them
  // would leave "X" in the row.
  const Response mismatch = http.Request("PUT", "/flights/" + id, R"({"airline":"X","price":"1"})");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(Row(id), after) << "a partly applied body is not saved";

  // The flight is looked up before the body is parsed, so an unknown id answers "not found" even
  // when the body is not JSON.
  EXPECT_EQ(http.Request("PUT", "/flights/999999", "{not json").body,
            R"({"error":"Flight not found"})");
}

TEST_F(FlightsTest, DeletedFlightsAreGoneForClientsButStayInTheTable) {
  const std::string id = Create(R"({"airline":"gone"})");
  // Fetches the list again on each call, so the same check serves before and after the deletion.
  const auto listed = [&] {
    const auto list = Json(http.Request("GET", "/flights/").body);
    for (const auto& flight : list.GetArray()) {
      if (std::to_string(flight["ID"].GetUint64()) == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(listed());
  // Read before the deletion, to compare with the value left afterwards.
  const std::string updatedAt = Row(id)[7];

  const Response deleted = http.Request("DELETE", "/flights/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"message":"Flight deleted"})");
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    // The body is valid JSON, so a 404 for PUT comes from the deleted flight and not from the
    // body.
    const Response response = http.Request(method, "/flights/" + id, "{}");
    EXPECT_EQ(response.status, 404) << method;
    EXPECT_EQ(response.body, R"({"error":"Flight not found"})") << method;
  }
  EXPECT_FALSE(listed());
  const auto row = Row(id);
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row[8], "t");
  EXPECT_EQ(row[7], updatedAt) << "deletion leaves updated_at alone";
}

// An id must be a whole positive number to its last character. With id 12, "%2012" (a leading
// space once decoded) and "12x" find nothing, while "+12" and "012" both name flight 12. The path
// 999999 relies on the suite creating far fewer flights than that.
TEST_F(FlightsTest, LookupsThatNameNoFlight) {
  const std::string id = Create("{}");
  for (const std::string& path :
       std::vector<std::string>{"abc", "0", "-1", "999999", "%20" + id, id + "x", "1.5"}) {
    const Response response = http.Request("GET", "/flights/" + path);
    EXPECT_EQ(response.status, 404) << path;
  }
  EXPECT_EQ(http.Request("GET", "/flights/+" + id).status, 200);
  EXPECT_EQ(http.Request("GET", "/flights/0" + id).status, 200);
}

TEST_F(FlightsTest, FailedWritesAndListingsAnswer500WithoutDetails) {
  // PostgreSQL checks existing rows when a constraint is added, so other tests of this suite must
  // not leave a flight with 1000 seats or more. The 5000 sent next then passes binding and fails
  // only at the insert.
  database->Exec("ALTER TABLE flights ADD CONSTRAINT seats_cap CHECK (seats_available < 1000)");
  const Response refused = http.Request("POST", "/flights/", R"({"seats_available":5000})");
  database->Exec("ALTER TABLE flights DROP CONSTRAINT seats_cap");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"Internal server error"})");

  database->Exec("ALTER TABLE flights RENAME TO flights_away");
  const Response listing = http.Request("GET", "/flights/");
  // The table gets its name back before the answer is checked, so that later requests find it
  // again.
  database->Exec("ALTER TABLE flights_away RENAME TO flights");
  EXPECT_EQ(listing.status, 500);
  EXPECT_EQ(listing.body, R"({"error":"Internal server error"})");
  // The same service lists normally again, so the failed query has not left it unusable.
  EXPECT_EQ(http.Request("GET", "/flights/").status, 200);
}

// No rows must give "[]" and not "null". The locals are destroyed in reverse order, so the service
// ends before its database.
TEST(FlightsEmpty, EmptyCatalogueListsAsAnEmptyArray) {
  Database database;
  itest::ServiceOptions options;
  options.dotenv = itest::ServiceSettings(database);
  options.environment = {{"SERVICE_MODE", "release"}};
  Service service(options);
  Http http;
  const Response response = http.Request("GET", "/flights/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[]");
  // Without the final slash the path redirects, and the query string must survive in the new
  // location.
  const Response redirect = http.Request("GET", "/flights?page=2");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/flights/?page=2");
}

}  // namespace
