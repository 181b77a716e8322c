// Webhook deliveries to a real receiver (tests/webhooks/receiver.mjs) that verifies every one
// with the standardwebhooks library: every event arrives, signed, over HTTP and HTTPS, through
// failures, hangs and kill -9 of the service; given up after the retry window; never for
// events committed while no URL was set.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "metric_value.hpp"
#include "second_host.hpp"
#include "webhook_receiver.hpp"

namespace {

using itest::Http;
using itest::IdOf;
using itest::Received;
using itest::Response;
using itest::Vars;
using itest::WebhookReceiver;
using namespace std::chrono_literals;

// Each test starts its services on a database of its own, with the webhook settings it needs.
class WebhooksTest : public ::testing::Test {
 protected:
  // The skip comes before the database is made, so a skipped test creates none.
  void SetUp() override {
    SKIP_VIA_CLUSTER("the receiver runs on the test's loopback, out of the cluster's reach");
    database = std::make_unique<itest::Database>();
  }
  // GoogleTest calls this after a skipped SetUp too, when the three members are empty and reset
  // does nothing. The order matters otherwise: the client talks to the service, and the service
  // uses the database.
  void TearDown() override {
    client.reset();
    service.reset();
    database.reset();
  }

  itest::ServiceOptions Options(const Vars& webhookSettings) {
    itest::ServiceOptions options;
    Vars dotenv = itest::ServiceSettings(*database);
    // A webhook setting replaces a base setting of the same name.
    for (const auto& [name, value] : webhookSettings) dotenv[name] = value;
    options.dotenv = dotenv;
    options.environment = {{"SERVICE_MODE", "release"}};
    return options;
  }
  // Can be called again in one test to restart the service on the same database, which keeps its
  // events and pending deliveries.
  void Start(const Vars& webhookSettings) {
    client.reset();
    // Without this reset the assignment below would build the new service before destroying the
    // old one, and the two would run at once.
    service.reset();
    service = std::make_unique<itest::Service>(Options(webhookSettings));
    client.emplace();
  }

  struct Account {
    itest::Headers auth;
  };
  Account User() {
    // The counter makes each e-mail new, so a test can sign up several users.
    const std::string email = "hooks" + std::to_string(++accounts) + "@example.com";
    const std::string credentials = R"({"email":")" + email + R"(","password":"pw-123456"})";
    EXPECT_EQ(Post("/auth/signup", credentials).status, 200);
    const Response login = Post("/auth/login", credentials);
    EXPECT_EQ(login.status, 200) << login.body;
    return {
        {{"Authorization", std::string("Bearer ") + itest::Json(login.body)["token"].GetString()}}};
  }
  Response Post(const std::string& target, const std::string& body,
                const itest::Headers& headers = {}) {
    // The client exists only after Start, so a test has to call that first.
    return client->Request("POST", target, body, headers);
  }
  std::string NewFlight(int seats) {
    const Response response =
        Post("/flights/", R"({"airline":"T","seats_available":)" + std::to_string(seats) + "}");
    EXPECT_EQ(response.status, 200) << response.body;
    return IdOf(response);
  }
  std::string Book(const Account& account, const std::string& flight) {
    const Response response = Post("/bookings/", R"({"flight_id":)" + flight + "}", account.auth);
    EXPECT_EQ(response.status, 200) << response.body;
    return IdOf(response);
  }
  // Takes the first column of the first row, so the query must return at least one row, as a count
  // does.
  std::string Scalar(const std::string& sql) { return database->Query(sql)[0][0]; }

  std::unique_ptr<itest::Database> database;
  std::unique_ptr<itest::Service> service;
  std::optional<Http> client;
  // Static, so the numbering runs on from test to test within one run of the program.
  static inline int accounts = 0;

  // A booking's whole life: made, a passenger, two payments, cancelled with two refunds.
  std::string Life(const Account& owner, const std::string& flight) {
    const std::string booking = Book(owner, flight);
    EXPECT_EQ(Post("/passengers/",
                   R"({"booking_id":)" + booking + R"(,"name":"Ada","age":36,"gender":"f"})")
                  .status,
              200);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Post("/transactions/",
                     R"({"booking_id":)" + booking + R"(,"amount":10,"payment_mode":"card"})")
                    .status,
                200);
    }
    EXPECT_EQ(client->Request("DELETE", "/bookings/" + booking, {}, owner.auth).status, 200);
    return booking;
  }

  // Every event of the log, by its public id, as "type version".
  std::map<std::string, std::string> LoggedEvents() {
    // The query puts evt_ before the numeric id, which gives the form in which the receiver
    // reports ids; the two can then be compared as strings.
    std::map<std::string, std::string> events;
    for (const auto& row :
         database->Query("SELECT 'evt_' || id, type || ' ' || version FROM booking_events")) {
      events[row[0]] = row[1];
    }
    return events;
  }

  // Whether every logged event has an acknowledged delivery (over TLS or not, as asked).
  static bool AllAcknowledged(const std::map<std::string, std::string>& events,
                              const std::vector<Received>& received, bool tls) {
    // A set, since the same event may arrive more than once. Refused and hung deliveries are left
    // out, so an event counts only after a 204 over the transport asked for.
    std::set<std::string> acknowledged;
    for (const Received& r : received) {
      if (r.status == 204 && r.tls == tls) acknowledged.insert(r.id);
    }
    // With no events the answer is true at once, so callers should make sure that the log holds
    // what they wait for.
    for (const auto& [id, what] : events) {
      if (!acknowledged.contains(id)) return false;
    }
    return true;
  }

  // Every delivery names a logged event and verified, and carries what that event is.
  static void ExpectOnlyLoggedEvents(const std::map<std::string, std::string>& events,
                                     const std::vector<Received>& received) {
    // Repeats pass, as nothing here counts how often an id arrives.
    for (const Received& r : received) {
      EXPECT_NE(r.status, 400) << r.id << " did not verify";
      const auto logged = events.find(r.id);
      // This must be fatal, because the next check reads through the iterator. A fatal assertion
      // returns from the function, which is why the function is void.
      ASSERT_NE(logged, events.end()) << r.id << " is no event of the log";
      EXPECT_EQ(logged->second, r.type + " " + std::to_string(r.version)) << r.id;
    }
  }

  std::string Metrics() { return itest::MetricsText(*client); }
};

// One setting with two URLs makes two webhooks, numbered 1 and 2 in the metrics. Each event has to
// reach both, one over plain HTTP and the other over HTTPS.
TEST_F(WebhooksTest, EveryEventArrivesSignedOverHttpAndHttpsWithRotatedSecrets) {
  const itest::TestCa ca(std::filesystem::temp_directory_path() /
                         ("webhook-ca-" + database->Name()));
  // The service gets both secrets and the receiver only the second. A delivery signed with the
  // first alone would be answered 400, so a 204 shows that the second was used as well.
  const std::string oldSecret = itest::NewWebhookSecret();
  const std::string newSecret = itest::NewWebhookSecret();
  WebhookReceiver receiver(newSecret, ca);  // knows only the newer of the two
  // Stands in the query of the first URL and is searched for at the end in the metrics and in both
  // output streams.
  const std::string token = "token-9f2c4e";
  // The HTTPS URL uses localhost because the server certificate names it, and WEBHOOK_CA_FILE
  // points to the authority that signed that certificate.
  Start({{"WEBHOOK_URLS",
          "http://127.0.0.1:" + std::to_string(receiver.HttpPort()) + "/hooks?key=" + token +
              ", https://localhost:" + std::to_string(receiver.HttpsPort()) + "/hooks"},
         {"WEBHOOK_SECRET", oldSecret + " " + newSecret},
         {"WEBHOOK_CA_FILE", ca.caCert.string()}});
  const Account owner = User();
  Life(owner, NewFlight(5));
  const auto events = LoggedEvents();
  // Life makes 1 booking, 1 passenger, 2 payments, 1 cancellation and 2 refunds, which is 7
  // events. The sign-up and the flight add none.
  ASSERT_EQ(events.size(), 7U);
  EXPECT_TRUE(receiver.WaitFor(
      [&](const std::vector<Received>& all) {
        return AllAcknowledged(events, all, false) && AllAcknowledged(events, all, true);
      },
      20s));
  const auto received = receiver.All();
  ExpectOnlyLoggedEvents(events, received);

  const std::string metrics = Metrics();
  for (const char* webhook : {"1", "2"}) {
    const std::string label = std::string("{webhook=\"") + webhook + "\"}";
    // The counters may go above 7, so a delivery sent twice does not fail the test.
    EXPECT_GE(itest::MetricValue(metrics, "webhook_deliveries_acknowledged_total" + label), 7)
        << metrics;
    EXPECT_GE(itest::MetricValue(metrics, "webhook_deliveries_sent_total" + label), 7);
  }
  // Looked at every few seconds, off the request path.
  std::string later = metrics;
  // Up to 100 rounds of 100 ms, so about 10 s for the gauge to catch up. The check after the loop
  // decides, since the loop also ends when time runs out.
  for (int i = 0; i < 100 && itest::MetricValue(later, "booking_events_written") < 7; ++i) {
    std::this_thread::sleep_for(100ms);
    later = Metrics();
  }
  EXPECT_EQ(itest::MetricValue(later, "booking_events_written"), 7);
  // Zero means that nothing is waiting for webhook 1. It is read from the same text as the event
  // count, so both describe one moment.
  EXPECT_EQ(itest::MetricValue(later, "webhook_oldest_pending_seconds{webhook=\"1\"}"), 0);
  EXPECT_EQ(metrics.find(token), std::string::npos);
  EXPECT_EQ(service->Stdout().find(token), std::string::npos);
  EXPECT_EQ(service->Stderr().find(token), std::string::npos);
}

// The receiver refuses, then hangs past the time-out, then takes them: every event arrives,
// and a repeat of one always carries that event's id.
TEST_F(WebhooksTest, ReceiverFailingThenHangingThenBackLosesNothing) {
  const std::string secret = itest::NewWebhookSecret();
  WebhookReceiver receiver(secret);
  // Set before the service starts, so that even the first delivery is refused.
  receiver.SetMode("fail");
  // The time-out of 1 s keeps the hanging phase short, as each hung delivery holds its request
  // until then.
  Start({{"WEBHOOK_URLS", "http://127.0.0.1:" + std::to_string(receiver.HttpPort()) + "/"},
         {"WEBHOOK_SECRET", secret},
         {"WEBHOOK_TIMEOUT_MS", "1000"}});
  const Account owner = User();
  Life(owner, NewFlight(5));
  const auto events = LoggedEvents();
  // Builds a predicate for WaitFor that holds once at least `least` deliveries got `status`. It
  // counts deliveries and not events: with 7 events, answered(500, 14) holds at the 14th refusal.
  // The inner lambda copies both values because it outlives this call.
  const auto answered = [](int status, std::size_t least) {
    return [status, least](const std::vector<Received>& all) {
      return std::count_if(all.begin(), all.end(), [status](const Received& r) {
               return r.status == status;
             }) >= static_cast<std::ptrdiff_t>(least);
    };
  };
  // Each event refused once and then again: its first retry came.
  ASSERT_TRUE(receiver.WaitFor(answered(500, 2 * events.size()), 20s));
  receiver.SetMode("hang");
  // Status 0 stands for a delivery left without an answer. One is enough to show that the hanging
  // phase was reached before the receiver recovers.
  ASSERT_TRUE(receiver.WaitFor(answered(0, 1), 30s));
  receiver.SetMode("ok");
  EXPECT_TRUE(receiver.WaitFor(
      [&](const std::vector<Received>& all) { return AllAcknowledged(events, all, false); }, 60s));
  ExpectOnlyLoggedEvents(events, receiver.All());
  const std::string metrics = Metrics();
  // At least 14 refusals were seen for the 7 events, and each of them has to be followed by a
  // retry, not by giving up.
  EXPECT_GE(itest::MetricValue(metrics, "webhook_deliveries_retried_total{webhook=\"1\"}"),
            2.0 * static_cast<double>(events.size()));
  EXPECT_EQ(itest::MetricValue(metrics, "webhook_deliveries_failed_total{webhook=\"1\"}"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_deliveries WHERE state = 'pending'"), "0");
}

// One booking makes one event and, with one URL, one delivery, so the counts below are exactly 1.
TEST_F(WebhooksTest, GivesUpAfterTheRetryWindowCountedAndLogged) {
  const std::string secret = itest::NewWebhookSecret();
  WebhookReceiver receiver(secret);
  receiver.SetMode("fail");
  // A window of 3 s lets the delivery run out of retries within the test. The URL carries a token
  // that must stay out of the log.
  Start({{"WEBHOOK_URLS",
          "http://127.0.0.1:" + std::to_string(receiver.HttpPort()) + "/in?token=s3cr3t"},
         {"WEBHOOK_SECRET", secret},
         {"WEBHOOK_RETRY_SECONDS", "3"}});
  const Account owner = User();
  Book(owner, NewFlight(5));
  const auto failed = [&] {
    return Scalar("SELECT count(*) FROM webhook_deliveries WHERE state = 'failed'") == "1";
  };
  // Polls for about 15 s at most; the assertion below tells success from running out of time.
  for (int i = 0; i < 150 && !failed(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(failed());
  EXPECT_EQ(itest::MetricValue(Metrics(), "webhook_deliveries_failed_total{webhook=\"1\"}"), 1);
  const std::string port = std::to_string(receiver.HttpPort());
  // The log names the webhook by its number and by scheme, host and port, then gives the event's
  // id. The closing bracket right after the port shows that path and query are left out.
  EXPECT_TRUE(service->WaitForStderr("webhook 1 (http://127.0.0.1:" + port + "): evt_"));
  EXPECT_EQ(service->Stderr().find("s3cr3t"), std::string::npos) << service->Stderr();
  // Failed is final: the receiver back gets nothing more of it.
  const std::size_t before = receiver.All().size();
  receiver.SetMode("ok");
  // As long as the whole retry window, so a delivery that was still being retried would have time
  // to arrive.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(receiver.All().size(), before);
}

// The service runs first without a URL and then with one, on the same database, so the first
// booking's event is already in the log when deliveries begin.
TEST_F(WebhooksTest, EventsCommittedWithoutUrlsAreNeverDelivered) {
  const std::string secret = itest::NewWebhookSecret();
  WebhookReceiver receiver(secret);
  Start({{"WEBHOOK_SECRET", secret}});
  const Account owner = User();
  const std::string flight = NewFlight(5);
  Book(owner, flight);
  const auto before = LoggedEvents();
  // Without this event the final loop would have nothing to look for and would pass for no reason.
  ASSERT_EQ(before.size(), 1U);
  Start({{"WEBHOOK_URLS", "http://127.0.0.1:" + std::to_string(receiver.HttpPort()) + "/"},
         {"WEBHOOK_SECRET", secret}});
  const std::string later = Book(owner, flight);
  auto events = LoggedEvents();
  // Leaves only the event of the second booking, the one that has to arrive.
  for (const auto& [id, what] : before) events.erase(id);
  EXPECT_TRUE(receiver.WaitFor(
      [&](const std::vector<Received>& all) { return AllAcknowledged(events, all, false); }, 20s));
  // The new event has arrived by now, so the sender works; the extra second gives a wrongly queued
  // older one time to show up.
  std::this_thread::sleep_for(1s);
  for (const Received& r : receiver.All()) {
    EXPECT_FALSE(before.contains(r.id)) << r.id << " was committed while no URL was set";
  }
}

// kill -9 while requests change bookings and deliveries hang in flight: after a restart every
// committed change has its event and every event is delivered, the killed claims after their
// lease.
TEST_F(WebhooksTest, KillNineLosesNoEventNorDelivery) {
  SKIP_VIA_POOLER("kills the service, whose connections PgBouncer would keep for a while");
  const std::string secret = itest::NewWebhookSecret();
  WebhookReceiver receiver(secret);
  // With no answers coming, claimed deliveries stay unsettled until their time-out, so the kill
  // can strike while claims are held.
  receiver.SetMode("hang");
  // Kept in a variable because the restart after the kill must use the same settings.
  const Vars settings{
      {"WEBHOOK_URLS", "http://127.0.0.1:" + std::to_string(receiver.HttpPort()) + "/"},
      {"WEBHOOK_SECRET", secret},
      {"WEBHOOK_TIMEOUT_MS", "2000"}};
  Start(settings);
  const Account owner = User();
  // Far more seats than the 5000 bookings the loader tries at most, so none is refused for want of
  // a seat.
  const std::string flight = NewFlight(100000);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  // Books in the background so that the kill lands among requests under way. It has a client of
  // its own, apart from the one the test's thread uses, and shares only the two atomics with that
  // thread.
  std::thread load([&] {
    Http loader(itest::kServicePort, 2s);
    for (int i = 0; i < 5000 && !stop; ++i) {
      const Response r = itest::Attempt(loader, "POST", "/bookings/",
                                        R"({"flight_id":)" + flight + "}", owner.auth);
      if (r.status == 200) ++answered;
      if (r.status == 0) break;  // killed under it
    }
  });
  // Three deliveries in the receiver's list show that sending is under way before the service is
  // killed.
  ASSERT_TRUE(receiver.WaitFor([](const auto& all) { return all.size() >= 3; }, 20s));
  // SIGKILL cannot be caught, so the service gets no chance to finish requests or hand back its
  // claims.
  service->Signal(SIGKILL);
  service->WaitExit(10s);
  // Set only after the service has ended, so that the load goes on right up to the kill. The join
  // makes sure that no request is still running when the tables are compared.
  stop = true;
  load.join();
  // If no booking had succeeded, the two table checks below would pass on empty tables.
  EXPECT_GT(answered.load(), 0);
  // Each committed booking has its one event, and no event lacks its booking.
  EXPECT_EQ(Scalar("SELECT count(*) FROM bookings b WHERE NOT EXISTS (SELECT 1 FROM "
                   "booking_events e WHERE e.booking_id = b.id AND e.type = 'booking.created')"),
            "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM booking_events e WHERE NOT EXISTS (SELECT 1 FROM "
                   "bookings b WHERE b.id = e.booking_id)"),
            "0");
  // Switched before the restart, so the new process finds a receiver that answers.
  receiver.SetMode("ok");
  Start(settings);
  const auto events = LoggedEvents();
  // The killed claims can be taken again only when their lease ends, 12 s with this time-out, and
  // the 60 s leave room for that.
  EXPECT_TRUE(receiver.WaitFor(
      [&](const std::vector<Received>& all) { return AllAcknowledged(events, all, false); }, 60s));
  ExpectOnlyLoggedEvents(events, receiver.All());
}

// Two processes, each on a host of its own, on one database and one receiver: both send the
// deliveries, and the claims of the one killed with -9 go to the other once their lease ends.
TEST_F(WebhooksTest, TwoInstancesShareDeliveriesAndAKilledOnesClaimsPassToTheOther) {
  const std::string secret = itest::NewWebhookSecret();
  WebhookReceiver receiver(secret);
  const Vars settings{
      {"WEBHOOK_URLS", "http://127.0.0.1:" + std::to_string(receiver.HttpPort()) + "/"},
      {"WEBHOOK_SECRET", secret},
      {"WEBHOOK_TIMEOUT_MS", "2000"}};  // a lease of 12 s
  Start(settings);
  // The process on the second host needs two ports of this one: the database server's and the
  // receiver's.
  itest::SecondHost host(std::vector<unsigned short>{
      static_cast<unsigned short>(std::stoi(itest::Cluster().port)), receiver.HttpPort()});
  std::unique_ptr<itest::Service> second;
  // Both processes get the same options and thus the same database and receiver; only the host
  // differs.
  host.Inside([&] { second = std::make_unique<itest::Service>(Options(settings)); });
  ASSERT_TRUE(second->Running());
  // Runs fn with a client of the second process; a failure to reach it is a failed check.
  const auto onSecond = [&](const std::function<void(Http&)>& fn) {
    std::string failure;
    // An exception that left the thread's function would end the whole test program, so its text
    // is carried out in `failure`. The join comes before that string is read.
    host.Thread([&] {
          try {
            Http there;
            fn(there);
          } catch (const std::exception& error) {
            failure = error.what();
          }
        })
        .join();
    EXPECT_EQ(failure, "");
  };
  // The text stays empty if the second process cannot be reached, which onSecond has by then
  // reported as a failed check.
  const auto secondMetrics = [&] {
    std::string text;
    onSecond([&](Http& there) { text = itest::MetricsText(there); });
    return text;
  };
  // Turns a short name into a full series name: "sent" reads webhook_deliveries_sent_total for
  // webhook 1.
  const auto counter = [](const std::string& metrics, const std::string& name) {
    return itest::MetricValue(metrics, "webhook_deliveries_" + name + "_total{webhook=\"1\"}");
  };
  const Account owner = User();
  // Enough for the whole test: at most 40 rounds of 2 bookings here and 12 rounds of 2 later, 104
  // in all.
  const std::string flight = NewFlight(1000);
  // Makes two bookings, one through each process. The second accepts the token that the first gave
  // out at login.
  const auto bookOnBoth = [&] {
    Book(owner, flight);
    onSecond([&](Http& there) {
      const Response made =
          there.Request("POST", "/bookings/", R"({"flight_id":)" + flight + "}", owner.auth);
      EXPECT_EQ(made.status, 200) << made.body;
    });
  };

  // Bookings through both until each process has acknowledged some of the deliveries.
  for (int round = 0; round < 40 && (counter(Metrics(), "acknowledged") == 0 ||
                                     counter(secondMetrics(), "acknowledged") == 0);
       ++round) {
    // Either process may claim a delivery, whichever one took the booking, so one round need not
    // give both a share.
    bookOnBoth();
    std::this_thread::sleep_for(100ms);
  }
  const auto shared = LoggedEvents();
  EXPECT_TRUE(receiver.WaitFor(
      [&](const std::vector<Received>& all) { return AllAcknowledged(shared, all, false); }, 30s));
  ExpectOnlyLoggedEvents(shared, receiver.All());
  // These two readings are the baselines: the first process's later acknowledgements and the
  // second's later sends are measured against them.
  const double firstAcknowledged = counter(Metrics(), "acknowledged");
  const std::string secondShare = secondMetrics();
  EXPECT_GT(firstAcknowledged, 0);
  EXPECT_GT(counter(secondShare, "acknowledged"), 0);

  // The receiver hangs while the second process holds claims; it is killed under them.
  receiver.SetMode("hang");
  for (int i = 0; i < 12; ++i) bookOnBoth();  // more than one process's 8 in flight
  bool inFlight = false;
  for (int i = 0; i < 200 && !inFlight; ++i) {
    // A count above the baseline means that the second process has sent at least one of the new
    // deliveries, to a receiver that no longer answers.
    inFlight = counter(secondMetrics(), "sent") > counter(secondShare, "sent");
    if (!inFlight) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(inFlight) << "the second process claimed none of the new deliveries";
  second->Signal(SIGKILL);
  // 128 plus the signal's number, 9, gives 137, the usual way to report a death by signal.
  EXPECT_EQ(second->WaitExit(10s), 128 + SIGKILL);
  // Switched back only once the second process is gone, so it cannot get an answer to what it had
  // claimed.
  receiver.SetMode("ok");
  const auto events = LoggedEvents();
  // 12 rounds with one booking through each process add 24 events.
  ASSERT_EQ(events.size(), shared.size() + 24);
  EXPECT_TRUE(receiver.WaitFor(
      [&](const std::vector<Received>& all) { return AllAcknowledged(events, all, false); }, 60s));
  ExpectOnlyLoggedEvents(events, receiver.All());
  // The counter must grow by at least 24, which includes the deliveries the second process held
  // when it was killed.
  EXPECT_GE(counter(Metrics(), "acknowledged") - firstAcknowledged,
            static_cast<double>(events.size() - shared.size()))
      << "the first process acknowledged every delivery made after the kill";
  // Each acknowledgement is settled in the table just after the receiver's answer.
  const auto pending = [&] {
    return Scalar("SELECT count(*) FROM webhook_deliveries WHERE state = 'pending'");
  };
  // Allows about 5 s for the last deliveries to be settled; the check below reads the table once
  // more.
  for (int i = 0; i < 50 && pending() != "0"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pending(), "0");
}

// Each case starts a service of its own, which has to exit by itself with status 1 and write the
// name of the bad setting to stderr.
TEST_F(WebhooksTest, BadSettingsEndTheStartNamingThem) {
  const std::string secret = itest::NewWebhookSecret();
  struct Case {
    Vars settings;
    std::string named;
  };
  // The settings are checked even when no URL is set, as the cases with only a secret show. A URL
  // without a secret is blamed on the secret, port 99999 is above the highest port 65535, and in a
  // list of two secrets one bad entry is enough.
  const std::vector<Case> cases{
      {{{"WEBHOOK_URLS", "ftp://example.com/"}, {"WEBHOOK_SECRET", secret}}, "WEBHOOK_URLS"},
      {{{"WEBHOOK_URLS", "http://exa mple.com/"}, {"WEBHOOK_SECRET", secret}}, "WEBHOOK_URLS"},
      {{{"WEBHOOK_URLS", "http://127.0.0.1:99999/"}, {"WEBHOOK_SECRET", secret}}, "WEBHOOK_URLS"},
      {{{"WEBHOOK_URLS", "http://127.0.0.1:9/"}}, "WEBHOOK_SECRET"},
      {{{"WEBHOOK_SECRET", "whsec_c2hvcnQ="}}, "WEBHOOK_SECRET"},
      {{{"WEBHOOK_SECRET", "abc"}}, "WEBHOOK_SECRET"},
      {{{"WEBHOOK_SECRET", secret + " whsec_!!!!"}}, "WEBHOOK_SECRET"},
      {{{"WEBHOOK_SECRET", secret}, {"WEBHOOK_TIMEOUT_MS", "0"}}, "WEBHOOK_TIMEOUT_MS"},
      {{{"WEBHOOK_SECRET", secret}, {"WEBHOOK_MAX_IN_FLIGHT", "x"}}, "WEBHOOK_MAX_IN_FLIGHT"},
  };
  for (const Case& c : cases) {
    itest::ServiceOptions options;
    Vars dotenv = itest::ServiceSettings(*database);
    for (const auto& [name, value] : c.settings) dotenv[name] = value;
    options.dotenv = dotenv;
    // The service is expected to end before it listens, so waiting for it to listen would be wrong
    // here.
    options.awaitListening = false;
    itest::Service refused(options);
    EXPECT_EQ(refused.WaitExit(20s), 1) << c.named;
    EXPECT_NE(refused.Stderr().find(c.named), std::string::npos) << refused.Stderr();
  }
}

}  // namespace
