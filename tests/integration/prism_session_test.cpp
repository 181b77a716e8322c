// A session through Prism's validating proxy (`prism proxy` with the description the service
// serves) that draws every answer the description lists for every operation, successes and
// errors alike. It fails on any answer Prism finds at odds with the description, on a request
// the service took (200) that Prism finds at odds with it, and on any documented answer the
// session did not draw.

#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "api.hpp"
#include "prism_proxy.hpp"

namespace {

using itest::Headers;
using itest::Response;

constexpr unsigned short kProxyPort = 4010;
// HeldKeys writes this key both into the scope of the row it inserts and into the request it
// sends. The two must be equal for the request to meet the held row.
const std::string kHeldKey = "held-key";

struct Operation {
  std::string method;  // upper case
  std::string path;    // as the description names it: /flights/{id}
  // Serves as the key of the map of described answers and, paired with a status, of the set of
  // seen ones. Path sorts before method, so loops over the description go path by path.
  bool operator<(const Operation& other) const {
    return std::tie(path, method) < std::tie(other.path, other.method);
  }
};
using Answer = std::pair<Operation, int>;

// toupper is undefined for negative values, hence the cast to unsigned char before the call.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every operation of the description with the statuses it lists.
std::map<Operation, std::set<int>> Described(const std::string& document) {
  std::map<Operation, std::set<int>> described;
  const rapidjson::Document root = itest::Json(document);
  for (const auto& path : root["paths"].GetObject()) {
    for (const auto& member : path.value.GetObject()) {
      const std::string method = member.name.GetString();
      // Parameters shared by a path's operations stand beside its methods and list no responses,
      // so reading them as an operation would fail on the lookup below.
      if (method == "parameters") continue;
      std::set<int>& statuses = described[{Upper(method), path.name.GetString()}];
      for (const auto& response : member.value["responses"].GetObject()) {
        // stoi needs a numeric status such as "404"; a response named "default" would make it
        // throw.
        statuses.insert(std::stoi(response.name.GetString()));
      }
    }
  }
  return described;
}

// Runs the control program with one action and fails on any exit status but 0. A fatal assertion
// returns only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
// The quotes allow spaces in the program's path, while the action goes to the shell as it is.
void ControlCluster(const char* action) {
  const char* control = std::getenv("TEST_PG_CTL");
  ASSERT_NE(control, nullptr) << "TEST_PG_CTL is not set: run through scripts/test.sh";
  ASSERT_EQ(std::system((std::string("'") + control + "' " + action + " >/dev/null").c_str()), 0);
}

// The answers only ADMIN_EMAILS or PRIVATE_RECORDS give, which this session's service leaves
// unset so that it draws every other answer as specified: OperatorsTest and
// PrivateRecordsTest draw these straight from services with the settings on.
bool GivenOnlyWithOptInAccess(const Operation& operation, int status) {
  // Operation and status are matched together, so any other answer of these operations that stays
  // undrawn still fails the test.
  static const std::set<Answer> kOptIn = {
      {{"POST", "/auth/signup"}, 403},    {{"POST", "/flights/"}, 401},
      {{"POST", "/flights/"}, 403},       {{"PUT", "/flights/{id}"}, 401},
      {{"PUT", "/flights/{id}"}, 403},    {{"DELETE", "/flights/{id}"}, 401},
      {{"DELETE", "/flights/{id}"}, 403}, {{"GET", "/passengers/"}, 401},
      {{"POST", "/passengers/"}, 401},    {{"GET", "/transactions/"}, 401},
      {{"POST", "/transactions/"}, 401},
  };
  return kOptIn.contains({operation, status});
}

// Prism drops the body of a GET before it forwards the request, so a GET's 413 never reaches
// it: OpenApiTest draws that one straight from the service.
bool LeftToTheDirectTests(const Operation& operation, int status) {
  return (operation.method == "GET" && status == 413) ||
         GivenOnlyWithOptInAccess(operation, status);
}

// The service with the limits on sign-up and login on (burst enough for the session, which
// exhausts it last) and a short lock wait, so that a held Idempotency-Key is answered 409.
class PrismSessionTest : public itest::ApiTest {
 protected:
  // Has to exceed the auth requests sent before AuthLimits, or a 429 would take the place of the
  // answer a step is after. Accounts sends 7, SignUpAndLogIn 2 and FailedStatements 1, and
  // Refusals and Outage add theirs for each auth operation described.
  static constexpr int kAuthBurst = 40;

  static void SetUpTestSuite() {
    database = std::make_unique<itest::Database>();
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(*database);
    // At one a minute the allowance hardly refills during the session, so the burst AuthLimits
    // spends is still spent for the sign-up that follows it.
    options.dotenv->merge(itest::Vars{{"AUTH_RATE_PER_MINUTE", "1"},
                                      {"AUTH_RATE_BURST", std::to_string(kAuthBurst)},
                                      {"DB_LOCK_TIMEOUT_MS", "300"}});
    options.environment = {{"SERVICE_MODE", "release"}};
    service = std::make_unique<itest::Service>(options);
  }

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/prism-session.XXXXXX";
    dir_ = std::string(::mkdtemp(pattern)) + "/";
    // Fetched straight from the service, as the proxy does not run yet and needs the description
    // as a file to start. Described later reads the same text, so the proxy and the final check
    // work from one description.
    document_ = http.Request("GET", "/openapi.json").body;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // proxy opens it.
    std::ofstream(dir_ + "openapi.json") << document_;
    ASSERT_TRUE(std::filesystem::exists(PRISM_BINARY))
        << PRISM_BINARY << " is missing: run 'npm ci --prefix tools/prism' (scripts/test.sh does)";
    proxy_ = std::make_unique<itest::PrismProxy>(PRISM_BINARY, dir_ + "openapi.json", kProxyPort,
                                                 dir_ + "prism.log");
    ASSERT_TRUE(proxy_->AwaitListening()) << Log();
    proxied_ = std::make_unique<itest::Http>(kProxyPort, std::chrono::seconds(30));
  }

  // GoogleTest calls this even after a fatal failure in SetUp, when either pointer may still be
  // null. The proxy is stopped before the directory that holds its description and log goes away.
  void TearDown() override {
    proxied_.reset();
    proxy_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Gives an empty string when the log cannot be opened, so it can be used in a failure message at
  // any point.
  std::string Log() const {
    std::ifstream in(dir_ + "prism.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Sends a request through the proxy and notes its answer and what Prism found wrong with it.
  Response Send(const std::string& method, const std::string& path, const std::string& target,
                const std::string& body = {}, Headers headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    const Response response = proxied_->Request(method, target, body, headers);
    // Notes the path as the description names it, not the target, so /flights/987654 counts as an
    // answer of /flights/{id}. Requests sent around this method leave no trace in seen_ and count
    // for nothing in the final check.
    seen_.insert({{method, path}, response.status});
    const std::string violations = response.Header("sl-violations");
    if (!violations.empty()) Judge(method + " " + target, response.status, violations);
    return response;
  }

  // Takes the header's JSON array and sorts each entry by the first element of its location. The
  // session sends malformed requests on purpose, so a violation in the request is dropped when the
  // status is 400, say, but kept when it is 200. A violation in the response is kept at either
  // status.
  void Judge(const std::string& request, int status, const std::string& violations) {
    const rapidjson::Document found = itest::Json(violations);
    for (const auto& violation : found.GetArray()) {
      const std::string where = violation["location"][0].GetString();
      if (where == "response" || status == 200) {
        problems_.push_back(request + " (" + std::to_string(status) +
                            "): " + violation["message"].GetString());
      }
    }
  }

  // Expects a JSON object with an unsigned ID, so it suits only the answer of a creation that
  // succeeded. The id comes back as text, ready to paste into a target or a JSON body.
  std::string Id(const Response& response) const {
    return std::to_string(itest::Json(response.body)["ID"].GetUint64());
  }

  // Returns the whole value of an Authorization header, scheme included. The login has to succeed,
  // as its token is read without a check of the status.
  std::string SignUpAndLogIn(const std::string& email) {
    const std::string credentials = Credentials(email, "pw-123456");
    Send("POST", "/auth/signup", "/auth/signup", credentials);
    const Response login = Send("POST", "/auth/login", "/auth/login", credentials);
    return std::string("Bearer ") + itest::Json(login.body)["token"].GetString();
  }

  // The order matters: the first sign-up creates the account, the second repeats its email, and
  // the logins need it to exist. BodyOf, FailedStatements and AuthLimits log in with the same
  // account later.
  void Accounts() {
    Send("POST", "/auth/signup", "/auth/signup", Credentials("prism@example.com", "pw-123456"));
    Send("POST", "/auth/signup", "/auth/signup", Credentials("prism@example.com", "pw-123456"));
    Send("POST", "/auth/signup", "/auth/signup", R"({"email":7})");
    Send("POST", "/auth/signup", "/auth/signup",
         Credentials("long@example.com", std::string(80, 'p')));  // 500: over bcrypt's 72 bytes
    Send("POST", "/auth/login", "/auth/login", Credentials("prism@example.com", "pw-123456"));
    Send("POST", "/auth/login", "/auth/login", Credentials("prism@example.com", "wrong"));
    Send("POST", "/auth/login", "/auth/login", R"({"email":"prism@example.com"})");
  }

  void OperatorRoutes() {
    for (const std::string path :
         {"/", "/healthz", "/readyz", "/metrics", "/openapi.json", "/docs"}) {
      Send("GET", path, path);
    }
  }

  void Flights() {
    // Three bookings of this flight have to succeed later: booking_, cancelled_ and the probe in
    // HeldKeys. Three seats cover them even if the cancelled one gives none back.
    const std::string body = R"({"airline":"KL","from":"AMS","to":"JFK","seats_available":3})";
    const Headers keyed = {{"Idempotency-Key", "prism-flight"}};
    flight_ = Id(Send("POST", "/flights/", "/flights/", body, keyed));
    Send("POST", "/flights/", "/flights/", body, keyed);
    // The same key with a different body, after the same key with the same body above.
    Send("POST", "/flights/", "/flights/", R"({"airline":"other"})", keyed);
    Send("POST", "/flights/", "/flights/", R"({"price":"free"})");
    // No seats from the start, so that Bookings can ask for a flight that is full.
    full_ = Id(Send("POST", "/flights/", "/flights/", R"({"seats_available":0})"));
    Send("GET", "/flights/", "/flights/");
    Send("GET", "/flights/", "/flights/?from=AMS&limit=1");
    Send("GET", "/flights/", "/flights/?limit=0");
    Send("GET", "/flights/{id}", "/flights/" + flight_);
    // The id 987654 is meant to match no record, here and in the later steps.
    Send("GET", "/flights/{id}", "/flights/987654");
    Send("PUT", "/flights/{id}", "/flights/" + flight_, R"({"price":99})");
    Send("PUT", "/flights/{id}", "/flights/" + flight_, R"({"price":[]})");
    Send("PUT", "/flights/{id}", "/flights/987654", R"({"price":99})");
    // A flight of its own to delete, because flight_ must survive for the bookings and the steps
    // after them. The second DELETE then meets a record already gone.
    const std::string doomed = Id(Send("POST", "/flights/", "/flights/", R"({"airline":"D"})"));
    Send("DELETE", "/flights/{id}", "/flights/" + doomed);
    Send("DELETE", "/flights/{id}", "/flights/" + doomed);
  }

  // Needs token_ and the two flights, so it runs after SignUpAndLogIn and Flights. Requests
  // without the auth headers are there to draw the refusal of a caller who is not logged in.
  void Bookings() {
    const Headers auth = {{"Authorization", token_}};
    Headers keyed = auth;
    keyed.emplace_back("Idempotency-Key", "prism-booking");
    const std::string body = R"({"flight_id":)" + flight_ + "}";
    booking_ = Id(Send("POST", "/bookings/", "/bookings/", body, keyed));
    Send("POST", "/bookings/", "/bookings/", body, keyed);
    // Reuses the key of the first booking with another body. The next request sends that body
    // without a key, so there the full flight decides the answer.
    Send("POST", "/bookings/", "/bookings/", R"({"flight_id":)" + full_ + "}", keyed);
    Send("POST", "/bookings/", "/bookings/", R"({"flight_id":)" + full_ + "}", auth);
    Send("POST", "/bookings/", "/bookings/", R"({"flight_id":987654})", auth);
    Send("POST", "/bookings/", "/bookings/", body);
    Send("GET", "/bookings/", "/bookings/?limit=1", {}, auth);
    Send("GET", "/bookings/", "/bookings/?limit=x", {}, auth);
    Send("GET", "/bookings/", "/bookings/");
    Send("GET", "/bookings/{id}", "/bookings/" + booking_, {}, auth);
    Send("GET", "/bookings/{id}", "/bookings/987654", {}, auth);
    Send("GET", "/bookings/{id}", "/bookings/" + booking_);
    const std::string events = "/bookings/" + booking_ + "/events";
    Send("GET", "/bookings/{id}/events", events, {}, auth);
    Send("GET", "/bookings/{id}/events", events + "?limit=1", {}, auth);
    Send("GET", "/bookings/{id}/events", events + "?limit=x", {}, auth);
    Send("GET", "/bookings/{id}/events", "/bookings/987654/events", {}, auth);
    Send("GET", "/bookings/{id}/events", events);
    // A second booking, sent without a key so that it is not taken for a repeat of the first. It
    // is the one to cancel, which leaves booking_ active for the steps that follow.
    cancelled_ = Id(Send("POST", "/bookings/", "/bookings/", body, auth));
    Send("DELETE", "/bookings/{id}", "/bookings/" + cancelled_, {}, auth);
    Send("DELETE", "/bookings/{id}", "/bookings/" + cancelled_, {}, auth);
    Send("DELETE", "/bookings/{id}", "/bookings/987654", {}, auth);
    Send("DELETE", "/bookings/{id}", "/bookings/" + cancelled_);
  }

  void BookingRecords() {
    for (const std::string path : {"/passengers/", "/transactions/"}) {
      const std::string fields = path == "/passengers/" ? R"("name":"Ann","age":34,"gender":"F")"
                                                        : R"("amount":420,"payment_mode":"card")";
      // With booking_ "5", the passengers body is
      // {"booking_id":5,"name":"Ann","age":34,"gender":"F"}. The id is pasted without quotes, as a
      // number.
      const std::string body = R"({"booking_id":)" + booking_ + "," + fields + "}";
      // The path is part of the key, as in "prism/passengers/", so the two routes never share one.
      const Headers keyed = {{"Idempotency-Key", "prism" + path}};
      Send("POST", path, path, body, keyed);
      Send("POST", path, path, body, keyed);
      Send("POST", path, path, R"({"booking_id":)" + booking_ + "}", keyed);
      Send("POST", path, path, R"({"booking_id":-1})");
      Send("POST", path, path, R"({"booking_id":987654})");
      Send("POST", path, path, R"({"booking_id":)" + cancelled_ + "," + fields + "}");
      Send("GET", path, path + "?booking_id=" + booking_);
      Send("GET", path, path + "?booking_id=x");
    }
  }

  // A key another transaction holds, past the service's lock wait: 409 in progress. The key is
  // claimed by hand under the scope the service gave a first key on the same route.
  void HeldKeys() {
    const Headers auth = {{"Authorization", token_}};
    struct Keyed {
      std::string path;
      std::string body;
      Headers headers;
    };
    const std::vector<Keyed> routes = {
        {"/flights/", R"({"airline":"Held"})", {}},
        {"/bookings/", R"({"flight_id":)" + flight_ + "}", auth},
        {"/passengers/", R"({"booking_id":)" + booking_ + "}", {}},
        {"/transactions/", R"({"booking_id":)" + booking_ + "}", {}},
    };
    for (const Keyed& route : routes) {
      // Drops the slashes at both ends: "/flights/" has 9 characters, so substr(1, 7) gives
      // "flights" and the key is "probe-flights".
      const std::string probe = "probe-" + route.path.substr(1, route.path.size() - 2);
      Headers headers = route.headers;
      headers.emplace_back("Idempotency-Key", probe);
      // Goes to the service directly, since its only purpose is a stored key whose scope can be
      // read back. It must succeed, or there may be no row to copy the scope from.
      const Response first = http.Request("POST", route.path, route.body, headers);
      ASSERT_EQ(first.status, 200) << route.path << ": " << first.body;
      std::string scope = Scalar("SELECT scope FROM idempotency_keys WHERE scope LIKE " +
                                 database->Literal("%" + probe + "%"));
      // Swaps only the key inside the scope and keeps whatever the service put around it, so the
      // row inserted below has the scope the service will build for the held key.
      scope.replace(scope.find(probe), probe.size(), kHeldKey);
      // The row stays uncommitted while the request runs, so the service has to wait for this
      // transaction. This thread cannot roll back until Send returns, so only the service's 300 ms
      // lock wait ends the standoff.
      database->Exec("BEGIN");
      database->Exec(
          "INSERT INTO idempotency_keys (scope, created_at, request_hash, status, body) VALUES (" +
          database->Literal(scope) + ", now(), '', 0, '')");
      // The key was appended last, so back() is the Idempotency-Key header and any Authorization
      // before it stays.
      headers.back().second = kHeldKey;
      Send("POST", route.path, route.path, route.body, headers);
      database->Exec("ROLLBACK");
    }
  }

  // A target for each operation of the description, its {id} an existing record's.
  std::string TargetOf(const Operation& operation) const {
    std::string target = operation.path;
    if (const std::size_t at = target.find("{id}"); at != std::string::npos) {
      // Replaces the 4 characters of "{id}": with booking_ "7", /bookings/{id}/events becomes
      // /bookings/7/events. Paths outside /bookings/ get the flight's id.
      target.replace(at, 4, operation.path.starts_with("/bookings/") ? booking_ : flight_);
    }
    return target;
  }

  // Gives one body for each kind of route, for requests that are to be refused or to meet a
  // stopped database. Flight routes fall through to the booking_id body too, so it does not
  // describe a flight.
  std::string BodyOf(const Operation& operation) const {
    if (operation.method != "POST" && operation.method != "PUT") return {};
    if (operation.path.starts_with("/auth/")) return Credentials("prism@example.com", "pw-123456");
    if (operation.path == "/bookings/") return R"({"flight_id":)" + flight_ + "}";
    return R"({"booking_id":)" + booking_ + "}";
  }

  // Any route refuses a head over 8 KiB and a body over 1 MiB before it is routed.
  void Refusals(const std::map<Operation, std::set<int>>& described) {
    // Each value passes one limit: 9000 is over 8192 bytes of head, and 1100 * 1024 = 1126400 is
    // over 1048576 bytes of body. They go in separate requests, so each draws its own refusal.
    const std::string pad(9000, 'x');
    const std::string big = R"({"airline":")" + std::string(1100 * 1024, 'x') + R"("})";
    for (const auto& [operation, statuses] : described) {
      // The DELETEs here are refused before routing, so booking_ and flight_ are still there for
      // the later steps.
      Send(operation.method, operation.path, TargetOf(operation), BodyOf(operation),
           {{"X-Pad", pad}});
      Send(operation.method, operation.path, TargetOf(operation), big);
    }
  }

  // Each table (or view) renamed away in turn: what reads or writes it answers 500.
  void FailedStatements() {
    const Headers auth = {{"Authorization", token_}};
    // Renames the table, sends the requests and renames it back before the next call, so one
    // relation is missing at a time. PostgreSQL accepts ALTER TABLE ... RENAME for a view as well,
    // which the bookings view below relies on.
    const auto away = [&](const std::string& table, const auto& requests) {
      database->Exec("ALTER TABLE " + table + " RENAME TO " + table + "_away");
      requests();
      database->Exec("ALTER TABLE " + table + "_away RENAME TO " + table);
    };
    // Login only, as sign-up's 500 was already drawn in Accounts by the overlong password.
    away("users", [&] {
      Send("POST", "/auth/login", "/auth/login", Credentials("prism@example.com", "pw-123456"));
    });
    away("flights", [&] {
      Send("GET", "/flights/", "/flights/");
      Send("POST", "/flights/", "/flights/", R"({"airline":"KL"})");
      Send("GET", "/flights/{id}", "/flights/" + flight_);
      Send("PUT", "/flights/{id}", "/flights/" + flight_, R"({"price":1})");
      Send("DELETE", "/flights/{id}", "/flights/" + flight_);
      Send("POST", "/bookings/", "/bookings/", R"({"flight_id":)" + flight_ + "}", auth);
    });
    // Bookings are read through the view of them with their holds, which follows the table.
    away("bookings_with_holds", [&] {
      Send("GET", "/bookings/", "/bookings/", {}, auth);
      Send("GET", "/bookings/{id}", "/bookings/" + booking_, {}, auth);
    });
    // Reads of bookings are absent here because the view still finds the renamed table. These
    // requests use the table by its name.
    away("bookings", [&] {
      Send("DELETE", "/bookings/{id}", "/bookings/" + booking_, {}, auth);
      Send("POST", "/passengers/", "/passengers/", R"({"booking_id":)" + booking_ + "}");
      Send("POST", "/transactions/", "/transactions/", R"({"booking_id":)" + booking_ + "}");
    });
    away("booking_events", [&] {
      Send("GET", "/bookings/{id}/events", "/bookings/" + booking_ + "/events", {}, auth);
    });
    away("passengers", [&] { Send("GET", "/passengers/", "/passengers/"); });
    away("transactions", [&] { Send("GET", "/transactions/", "/transactions/"); });
  }

  // The database stopped: every operation that needs it answers 503.
  void Outage(const std::map<Operation, std::set<int>>& described) {
    // Steps that run SQL through database come before this one; AuthLimits, which follows, only
    // sends requests.
    ASSERT_NO_FATAL_FAILURE(ControlCluster("stop"));
    for (const auto& [operation, statuses] : described) {
      // An operation that lists no 503 is taken to work without the database and is skipped.
      if (!statuses.contains(503)) continue;
      Headers headers;
      // The token dates from before the stop, as no login can succeed while the database is down.
      if (operation.path.starts_with("/bookings/")) headers = {{"Authorization", token_}};
      Send(operation.method, operation.path, TargetOf(operation), BodyOf(operation), headers);
    }
    // Brought back up so that whatever runs next finds the cluster as it was.
    ASSERT_NO_FATAL_FAILURE(ControlCluster("start"));
  }

  // Last, as it leaves sign-up and login refused: the burst spent, both answer 429.
  void AuthLimits() {
    // Sends at most kAuthBurst + 1 = 41 logins and stops at the first 429, which comes sooner as
    // earlier steps have used part of the burst. If none comes, the loop still ends and the final
    // check reports the 429 as not drawn.
    for (int i = 0; i <= kAuthBurst && Send("POST", "/auth/login", "/auth/login",
                                            Credentials("prism@example.com", "pw-123456"))
                                               .status != 429;
         ++i) {
    }
    // An email not used before, so the answer cannot be that of a duplicate account.
    Send("POST", "/auth/signup", "/auth/signup", Credentials("late@example.com", "pw-123456"));
  }

  std::string dir_;
  std::string document_;
  std::unique_ptr<itest::PrismProxy> proxy_;
  std::unique_ptr<itest::Http> proxied_;  // through the proxy
  // Filled by Send alone and compared with the description at the end of the test.
  std::set<Answer> seen_;
  std::vector<std::string> problems_;
  // token_ includes the "Bearer " prefix; the others are record ids in decimal text. Each is empty
  // until its step has run, which fixes the order of the steps in the test.
  std::string token_, flight_, full_, booking_, cancelled_;
};

TEST_F(PrismSessionTest, EveryDocumentedAnswerPassesTheValidatingProxy) {
  SKIP_VIA_POOLER("the role's lock_timeout, not the service's, bounds the wait for a held key");
  const std::map<Operation, std::set<int>> described = Described(document_);
  Accounts();
  // A second account, which owns the bookings made with this token.
  token_ = SignUpAndLogIn("booker@example.com");
  OperatorRoutes();
  Flights();
  Bookings();
  BookingRecords();
  ASSERT_NO_FATAL_FAILURE(HeldKeys());
  Refusals(described);
  FailedStatements();
  ASSERT_NO_FATAL_FAILURE(Outage(described));
  AuthLimits();

  // Collects every gap instead of stopping at the first, so one run reports all undrawn answers
  // along with all violations.
  std::vector<std::string> undrawn;
  for (const auto& [operation, statuses] : described) {
    for (const int status : statuses) {
      if (LeftToTheDirectTests(operation, status)) continue;
      if (!seen_.contains({operation, status})) {
        undrawn.push_back(operation.method + " " + operation.path + " " + std::to_string(status));
      }
    }
  }
  std::ostringstream report;
  for (const std::string& line : undrawn) report << "not drawn: " << line << '\n';
  for (const std::string& line : problems_) report << "violation: " << line << '\n';
  EXPECT_TRUE(undrawn.empty() && problems_.empty()) << report.str();
  // Guards against a description that parses but lists little: with no operations at all, the
  // loops above would find nothing undrawn and the test would pass without checking anything.
  std::size_t answers = 0;
  for (const auto& [operation, statuses] : described) answers += statuses.size();
  EXPECT_GT(answers, 100U);
}

}  // namespace
