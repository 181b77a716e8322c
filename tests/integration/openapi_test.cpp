// Every route's real answers, successes and errors, checked against the
// schemas of the description the service serves at /openapi.json.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "api.hpp"

namespace {

using itest::Headers;
using itest::Response;

// Reads the whole file with its line ends as they are. A file that cannot be opened gives an empty
// string and no error, so it shows only as a mismatch in the caller's comparison.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ASSERT macros return only from this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well. The path is in single quotes so that the shell keeps a
// path with spaces in one piece. Only standard output is dropped; error messages still reach the
// log.
void ControlCluster(const char* action) {
  const char* control = std::getenv("TEST_PG_CTL");
  ASSERT_NE(control, nullptr) << "TEST_PG_CTL is not set: run through scripts/test.sh";
  ASSERT_EQ(std::system((std::string("'") + control + "' " + action + " >/dev/null").c_str()), 0);
}

// The helpers send requests and add each answer to samples_; Validate then hands them all to the
// validator at once. Apart from the statuses checked with EXPECT_EQ, a helper does not judge what
// came back. The helpers build on each other's data, so their order in the test matters: the
// outage, for instance, logs in with the account that AccountAnswers signed up.
class OpenApiTest : public itest::ApiTest {
 protected:
  // Sends a request and keeps it with its answer, labelled with the route it matched.
  Response Record(const std::string& method, const std::string& route, const std::string& target,
                  const std::string& body = {}, const Headers& headers = {}) {
    // The route is a pattern such as /flights/:id and the target the path really sent, such as
    // /flights/987654. The caller supplies both and nothing here checks that they belong together.
    // The request's own headers are not recorded.
    Response response = http.Request(method, target, body, headers);
    Keep(method, route, target, body, response);
    return response;
  }

  // A body declared over 1 MiB, refused before any of it is sent, on a connection of its own
  // (the server closes it).
  void RecordTooLarge(const std::string& method, const std::string& route,
                      const std::string& target) {
    itest::Http client;
    // Declares 2,000,000 bytes, above the 1,048,576 of 1 MiB, and sends none of them, so an answer
    // at this point was decided from the headers alone.
    client.SendRaw(method + " " + target +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n");
    const std::optional<Response> response = client.ReadResponse();
    // Has to be an ASSERT, since the optional is dereferenced right after it.
    ASSERT_TRUE(response.has_value()) << method << " " << target << ": no answer";
    EXPECT_EQ(response->status, 413);
    Keep(method, route, target, {}, *response);
  }

  // Writes one answer as one JSON object on one line. The plain Writer adds no line breaks and
  // escapes those inside strings, so a body of several lines still takes a single line of the
  // file.
  void Keep(const std::string& method, const std::string& route, const std::string& target,
            const std::string& body, const Response& response) {
    rapidjson::StringBuffer line;
    rapidjson::Writer<rapidjson::StringBuffer> writer(line);
    writer.StartObject();
    writer.Key("method");
    writer.String(method.c_str());
    writer.Key("route");
    writer.String(route.c_str());
    writer.Key("status");
    writer.Int(response.status);
    writer.Key("content_type");
    writer.String(response.Header("Content-Type").c_str());
    writer.Key("body");
    // Passed with its length, so that a zero byte inside the body does not cut it short.
    writer.String(response.body.c_str(), static_cast<rapidjson::SizeType>(response.body.size()));
    writer.Key("target");
    writer.String(target.c_str());
    // The key is left out when no body was sent, which keeps such a request apart from one with a
    // body. The body goes in as a string and not as nested JSON, because some are malformed on
    // purpose, such as {not json.
    if (!body.empty()) {
      writer.Key("request");
      writer.String(body.c_str(), static_cast<rapidjson::SizeType>(body.size()));
    }
    writer.Key("headers");
    writer.StartObject();
    for (const auto& [name, value] : response.headers) {
      // Header names are case-insensitive in HTTP, so they are stored in one spelling for the
      // validator to look up. The cast to unsigned char is needed because std::tolower is
      // undefined for negative values.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      writer.Key(lower.c_str());
      writer.String(value.c_str());
    }
    writer.EndObject();
    writer.EndObject();
    samples_ << line.GetString() << '\n';
  }

  // Runs the validator over everything recorded; gives its exit status and output.
  std::pair<int, std::string> Validate(const std::string& document) {
    // A directory of its own: other test runs may share the machine's /tmp.
    char pattern[] = "/tmp/openapi-test.XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern is a local array and not a
    // pointer to a literal.
    const std::string dir = std::string(::mkdtemp(pattern)) + "/";
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the validator starts.
    std::ofstream(dir + "openapi.json") << document;
    std::ofstream(dir + "answers.jsonl") << samples_.str();
    // OPENAPI_VALIDATOR is a string literal set by the build and joins its neighbours at compile
    // time. Standard error goes into the same pipe, so that a Python traceback ends up in the
    // output too.
    const std::string command = "/usr/bin/python3 '" OPENAPI_VALIDATOR "' '" + dir +
                                "openapi.json' '" + dir + "answers.jsonl' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char chunk[512];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // Called after the output has been read to its end, so the validator cannot block on a full
    // pipe. The value is a wait status, in which an exit code of 1 appears as 256; zero still
    // means success.
    const int status = ::pclose(pipe);
    // Only after pclose, which waits for the validator to finish with the files.
    std::filesystem::remove_all(dir);
    return {status, output};
  }

  // Signs up an account, repeats the signup, sends malformed JSON and then a password of 80
  // characters. The logins cover the right password, an unknown address, a wrong password and a
  // missing one. The account must remain, as OutageAnswers logs in with it.
  void AccountAnswers() {
    const std::string signup = R"({"name":"Oa","email":"oa@example.com","password":"pw-123456"})";
    Record("POST", "/auth/signup", "/auth/signup", signup);
    Record("POST", "/auth/signup", "/auth/signup", signup);  // 409
    Record("POST", "/auth/signup", "/auth/signup", "{not json");
    Record("POST", "/auth/signup", "/auth/signup",
           R"({"email":"long@example.com","password":")" + std::string(80, 'p') + "\"}");
    Record("POST", "/auth/login", "/auth/login", Credentials("oa@example.com", "pw-123456"));
    Record("POST", "/auth/login", "/auth/login", Credentials("nobody@example.com", "pw"));
    Record("POST", "/auth/login", "/auth/login", Credentials("oa@example.com", "wrong"));
    Record("POST", "/auth/login", "/auth/login", R"({"email":"oa@example.com"})");
  }

  void FlightAnswers(const std::string& id) {
    Record("GET", "/flights/", "/flights/");
    Record("GET", "/flights/", "/flights/?limit=1");
    Record("GET", "/flights/", "/flights/?from=AMS&departure_from=2027-01-05T00:00:00Z");
    Record("GET", "/flights/", "/flights/?limit=0");
    Record("GET", "/flights/", "/flights/?departure_to=soon");
    // The bounds and forms of the query parameters, each side of them.
    for (const std::string query :
         {"limit=1000", "limit=1001", "limit=01", "limit=-1", "after=9223372036854775807",
          "after=9223372036854775808", "departure_from=2027-01-05T00:00:00.123456789%2B01:00",
          "departure_from=2027-01-05t00:00:00Z", "departure_to=2027-01-05T00:00:00z",
          "departure_from=2027-01-05T24:00:00Z", "departure_from=2027-01-05T00:00:00%2B24:00"}) {
      // The values come in pairs around a limit: 1000 and 1001, or 9223372036854775807, the
      // largest signed 64-bit number, and the one after it. The plus sign of an offset is written
      // %2B because a bare + in a query can be read as a space.
      Record("GET", "/flights/", "/flights/?" + query);
    }
    Record(
        "POST", "/flights/", "/flights/",
        R"({"airline":"KL","from":"AMS","to":"JFK","departure":"d","arrival":"a","price":420.5,"seats_available":2})");
    Record("POST", "/flights/", "/flights/", R"({"price":"free"})");
    Record("GET", "/flights/:id", "/flights/" + id);
    // The tests use 987654 as an id that no row has; serial ids in a new database stay far below
    // it.
    Record("GET", "/flights/:id", "/flights/987654");
    // A partial update and a creation that leaves fields out are requests like any other.
    Record("PUT", "/flights/:id", "/flights/" + id, R"({"price":99})");
    Record("POST", "/flights/", "/flights/", R"({"airline":"KL"})");
    Record("PUT", "/flights/:id", "/flights/" + id, R"({"price":[]})");
    Record("PUT", "/flights/:id", "/flights/987654", R"({"price":99})");
    // A flight of its own, because the one in id is still needed for bookings later. The second
    // DELETE records the answer for a flight that is already gone.
    const std::string doomed = NewFlight(1);
    Record("DELETE", "/flights/:id", "/flights/" + doomed);
    Record("DELETE", "/flights/:id", "/flights/" + doomed);
  }

  // Needs a flight with seats left and one without; the test makes them with NewFlight(5) and
  // NewFlight(0). Returns the id of the booking it makes, which later steps attach passengers and
  // payments to.
  std::string BookingAnswers(const Headers& auth, const std::string& flight,
                             const std::string& full) {
    const Response booked =
        Record("POST", "/bookings/", "/bookings/", R"({"flight_id":)" + flight + "}", auth);
    Record("POST", "/bookings/", "/bookings/", R"({"flight_id":)" + full + "}", auth);
    Record("POST", "/bookings/", "/bookings/", R"({"flight_id":987654})", auth);
    Record("POST", "/bookings/", "/bookings/", R"({"flight_id":"x"})", auth);
    // Sent once without credentials and once with a malformed token, to record both ways of not
    // being authenticated.
    Record("POST", "/bookings/", "/bookings/", R"({"flight_id":1})");
    Record("POST", "/bookings/", "/bookings/", R"({"flight_id":1})",
           {{"Authorization", "Bearer not.a.token"}});
    Record("GET", "/bookings/", "/bookings/", {}, auth);
    Record("GET", "/bookings/", "/bookings/?after=0", {}, auth);
    Record("GET", "/bookings/", "/bookings/?limit=x", {}, auth);
    Record("GET", "/bookings/", "/bookings/");
    // Relies on the first request above having made a booking, as the id is read from its body.
    const std::string id = std::to_string(itest::Json(booked.body)["ID"].GetUint64());
    Record("GET", "/bookings/:id", "/bookings/" + id, {}, auth);
    Record("GET", "/bookings/:id", "/bookings/987654", {}, auth);
    Record("GET", "/bookings/:id", "/bookings/" + id);
    const std::string events = "/bookings/" + id + "/events";
    Record("GET", "/bookings/:id/events", events, {}, auth);
    Record("GET", "/bookings/:id/events", events + "?limit=1", {}, auth);
    Record("GET", "/bookings/:id/events", events + "?limit=x", {}, auth);
    Record("GET", "/bookings/:id/events", "/bookings/987654/events", {}, auth);
    Record("GET", "/bookings/:id/events", events);
    return id;
  }

  // Runs the same requests against both collections; only the valid body differs. The booking must
  // exist and not be cancelled yet, so this comes before anything that cancels.
  void RecordAnswers(const std::string& booking) {
    for (const std::string collection : {"/passengers/", "/transactions/"}) {
      const std::string valid =
          collection == "/passengers/"
              ? R"({"booking_id":)" + booking + R"(,"name":"Ann","age":34,"gender":"F"})"
              : R"({"booking_id":)" + booking + R"(,"amount":420.5,"payment_mode":"card"})";
      Record("POST", collection, collection, valid);
      Record("POST", collection, collection, R"({"booking_id":987654})");
      Record("POST", collection, collection, R"({"booking_id":-1})");
      Record("GET", collection, collection);
      Record("GET", collection, collection + "?booking_id=" + booking + "&limit=1");
      Record("GET", collection, collection + "?booking_id=x");
      Record("GET", collection, collection + "?booking_id=-1");
      // Twenty digits, more than an unsigned 64-bit number can hold, whereas -1 above is a number
      // out of range for an id.
      Record("GET", collection, collection + "?booking_id=99999999999999999999");
    }
    // A listing whose table has gone answers 500.
    database->Exec("ALTER TABLE passengers RENAME TO passengers_away");
    EXPECT_EQ(Record("GET", "/passengers/", "/passengers/").status, 500);
    database->Exec("ALTER TABLE passengers_away RENAME TO passengers");
  }

  // A lookup whose table has gone answers 500, as a listing does.
  void FailedLookupAnswers(const Headers& auth, const std::string& flight,
                           const std::string& booking) {
    // Each relation is put back before the next is taken away, so each 500 comes from a single
    // missing one.
    database->Exec("ALTER TABLE flights RENAME TO flights_away");
    EXPECT_EQ(Record("GET", "/flights/:id", "/flights/" + flight).status, 500);
    database->Exec("ALTER TABLE flights_away RENAME TO flights");
    // Bookings are read through the view of them with their holds.
    database->Exec("ALTER VIEW bookings_with_holds RENAME TO bookings_away");
    EXPECT_EQ(Record("GET", "/bookings/:id", "/bookings/" + booking, {}, auth).status, 500);
    database->Exec("ALTER VIEW bookings_away RENAME TO bookings_with_holds");
    database->Exec("ALTER TABLE booking_events RENAME TO booking_events_away");
    EXPECT_EQ(
        Record("GET", "/bookings/:id/events", "/bookings/" + booking + "/events", {}, auth).status,
        500);
    database->Exec("ALTER TABLE booking_events_away RENAME TO booking_events");
  }

  // Any route refuses a body over 1 MiB before reading it.
  void TooLargeAnswers() {
    // These requests carry no credentials and name a flight that need not exist, yet 413 is
    // expected each time: the size is judged first, even for a GET.
    RecordTooLarge("POST", "/flights/", "/flights/");
    RecordTooLarge("PUT", "/flights/:id", "/flights/1");
    RecordTooLarge("POST", "/bookings/", "/bookings/");
    RecordTooLarge("GET", "/readyz", "/readyz");
  }

  // Keyed creation (first run, replay, malformed key, another body) and a
  // cancellation with what it refuses afterwards.
  void KeyedAndCancellationAnswers(const Headers& auth, const std::string& flight) {
    // A copy, so that the caller's headers stay without a key and the cancellations below are sent
    // without one.
    Headers keyed = auth;
    keyed.emplace_back("Idempotency-Key", "openapi-1");
    const std::string body = R"({"flight_id":)" + flight + "}";
    const Response booked = Record("POST", "/bookings/", "/bookings/", body, keyed);
    Record("POST", "/bookings/", "/bookings/", body, keyed);
    // The same key with another body, which must not be answered as a replay of the booking above.
    Record("POST", "/bookings/", "/bookings/", R"({"flight_id":987654})", keyed);
    Headers malformed = auth;
    malformed.emplace_back("Idempotency-Key", "two words");
    Record("POST", "/bookings/", "/bookings/", body, malformed);
    const std::string id = std::to_string(itest::Json(booked.body)["ID"].GetUint64());
    Record("DELETE", "/bookings/:id", "/bookings/" + id, {}, auth);
    // Cancelled twice on purpose, to record the answer for a booking that is already cancelled.
    // The payment and the passenger below are then sent for that same booking.
    Record("DELETE", "/bookings/:id", "/bookings/" + id, {}, auth);
    Record("DELETE", "/bookings/:id", "/bookings/987654", {}, auth);
    Record("DELETE", "/bookings/:id", "/bookings/" + id);
    Record("POST", "/transactions/", "/transactions/",
           R"({"booking_id":)" + id + R"(,"amount":1,"payment_mode":"card"})");
    Record("POST", "/passengers/", "/passengers/",
           R"({"booking_id":)" + id + R"(,"name":"Bo","age":3,"gender":"M"})");
  }

  void OutageAnswers(const std::string& flight) {
    // The cluster's own tests take its parts away; TEST_PG_CTL is not the cluster's.
    if (itest::Cluster().viaCluster) return;
    // If the stop fails, the method returns here, as answers from a running database would say
    // nothing about an outage.
    ASSERT_NO_FATAL_FAILURE(ControlCluster("stop"));
    // Whatever the outage answers must be described; which answer it is
    // belongs to the store's error classification, tested with the store.
    Record("GET", "/flights/:id", "/flights/" + flight);
    Record("GET", "/flights/", "/flights/");
    Record("POST", "/auth/login", "/auth/login", Credentials("oa@example.com", "pw-123456"));
    Record("GET", "/readyz", "/readyz");
    // Started again before returning, because the test goes on to use the service and later tests
    // need the cluster.
    ASSERT_NO_FATAL_FAILURE(ControlCluster("start"));
  }

  // One JSON object per line. GoogleTest builds a new fixture for each test, so answers do not
  // carry over from one test to another.
  std::ostringstream samples_;
};

TEST_F(OpenApiTest, ServesTheDocumentOfTheRepositoryAsItIs) {
  const Response response = http.Request("GET", "/openapi.json");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
  // Compares byte for byte, so a difference in white space alone fails too.
  EXPECT_EQ(response.body, FileText(OPENAPI_DOCUMENT));
}

// Records everything first and validates once at the end. The flights come before the bookings
// that need them, and the outage comes after all other recorded requests because it takes the
// database away.
TEST_F(OpenApiTest, EveryAnswerMatchesItsDescription) {
  Record("GET", "/", "/");
  AccountAnswers();
  const std::string flight = NewFlight(5);
  const std::string full = NewFlight(0);
  FlightAnswers(flight);
  const Account account = NewAccount("booker@example.com");
  const std::string booking = BookingAnswers(account.auth, flight, full);
  RecordAnswers(booking);
  FailedLookupAnswers(account.auth, flight, booking);
  TooLargeAnswers();
  KeyedAndCancellationAnswers(account.auth, flight);
  Record("GET", "/healthz", "/healthz");
  Record("GET", "/readyz", "/readyz");
  Record("GET", "/metrics", "/metrics");
  Record("GET", "/openapi.json", "/openapi.json");
  Record("GET", "/docs", "/docs");
  OutageAnswers(flight);

  // Fetched from the service and not read from the repository, so the answers are held against the
  // description that clients receive.
  const Response document = http.Request("GET", "/openapi.json");
  const auto [status, output] = Validate(document.body);
  // The validator's output is printed only on failure, where it is the one place that tells which
  // answers did not fit.
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
