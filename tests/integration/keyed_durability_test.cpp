// Keyed bookings outlive the process that took them: after a service is killed, every
// answered booking and cancellation is in the database, and a retry with the same
// Idempotency-Key replays the answer or runs once; a second process on the same database
// replays the first one's answers and keeps the seat count with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "second_host.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using itest::Attempt;
using itest::ErrorText;
using itest::Headers;
using itest::IdOf;
using itest::Json;
using itest::Keyed;
using itest::Response;

// Both names stay in step with the test library: the header marks an answer as a replay, and its
// absence marks an original.
constexpr const char* kReplayed = itest::kReplayedHeader;
constexpr const char* kAlreadyCancelled = "Booking already cancelled";

using itest::SecondHost;

// The restarted service and the second process both take their options from here with the
// fixture's database, which is what puts them on the same bookings and keys.
itest::ServiceOptions OptionsFor(const itest::Database& database) {
  itest::ServiceOptions options;
  options.dotenv = itest::ServiceSettings(database);
  options.environment = {{"SERVICE_MODE", "release"}};
  return options;
}

// A text field of a JSON object answer; empty when there is none.
std::string TextField(const Response& response, const char* name) {
  const auto body = Json(response.body);
  // The checks run left to right, so an answer that is not a JSON object never reaches the member
  // lookup.
  if (!body.IsObject() || !body.HasMember(name) || !body[name].IsString()) return "";
  return body[name].GetString();
}

// A number field of a JSON object answer, as text; empty when there is none.
std::string NumberField(const Response& response, const char* name) {
  const auto body = Json(response.body);
  // Only an unsigned integer counts; a negative, fractional or quoted number gives the empty text,
  // which then fails the comparison with an id.
  if (!body.IsObject() || !body.HasMember(name) || !body[name].IsUint64()) return "";
  return std::to_string(body[name].GetUint64());
}

// The flight is pasted in without quotes, so it must be the decimal text of an id: "7" becomes
// {"flight_id":7}.
std::string BookingBody(const std::string& flight) { return R"({"flight_id":)" + flight + "}"; }

// A booking as the database holds it.
struct Stored {
  // Ids are kept as text, as the query returns them, so they compare directly with the flight ids
  // the tests hold and with std::to_string of a user id.
  std::string flight;
  std::string user;
  std::string status;
};

class KeyedDurabilityTest : public itest::ApiTest {
 protected:
  // The counter goes up before use and is never reset, so no two calls ask for the same account
  // name, whichever test makes them.
  Account User() { return NewAccount("keyed" + std::to_string(++accounts) + "@example.com"); }

  std::map<std::string, Stored> StoredBookings() {
    std::map<std::string, Stored> bookings;
    // The column order of this SELECT fixes the meaning of row[0] to row[3]; change both together.
    for (auto& row : database->Query("SELECT id, flight_id, user_id, status FROM bookings")) {
      bookings[row[0]] = Stored{row[1], row[2], row[3]};
    }
    return bookings;
  }

  // How often each answer is kept with a key.
  std::map<std::string, int> KeptAnswers() {
    // Counts are per body text, so two keys holding the same answer show as 2. A body that is not
    // kept has no entry, which is why callers ask contains before at.
    std::map<std::string, int> kept;
    for (const auto& row : database->Query("SELECT body FROM idempotency_keys")) ++kept[row[0]];
    return kept;
  }

  // The query must yield one number, since std::stoi throws on text that does not start with one.
  int Count(const std::string& sql) { return std::stoi(Scalar(sql)); }

  // Static because GoogleTest builds a new fixture object for each test, which would restart an
  // ordinary member at zero.
  static int accounts;
};

int KeyedDurabilityTest::accounts = 0;

class KeyedCrashTest : public KeyedDurabilityTest {};

// One request sent during the load, and its answer (status 0: the connection ended first).
struct Sent {
  // The kind of request decides which of the fields below are filled; user is an index into the
  // test's list of accounts, not a database id.
  bool cancellation = false;
  std::size_t user = 0;
  std::string flight;   // bookings
  std::string key;      // bookings
  std::string body;     // bookings
  std::string booking;  // cancellations: the booking cancelled
  Response answer;
};

// Eight clients book and cancel until the service is killed under them. The test then restarts it
// on the same database, checks the stored rows against the answers received, sends every request
// again, and finally compares bookings, keys and seats with the clients' own count.
TEST_F(KeyedCrashTest, AKilledServiceLosesNoAnsweredBookingAndRetriesReplayOrRunOnce) {
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 300;
  // 8 * 300 = 2400 seats on each flight, enough even if every request booked the same one.
  constexpr int kSeats = kClients * kRequestsEach;  // no booking is refused for want of a seat
  constexpr int kKillAfterAnswers = 150;
  // The latest moment for the kill lies six seconds before the clients' own deadline, so a slow
  // load is still running when the kill comes.
  const auto killAt = Clock::now() + 4s;
  const auto loadEnds = Clock::now() + 10s;

  std::vector<Account> users;
  for (int i = 0; i < 4; ++i) users.push_back(User());
  const std::vector<std::string> flights = {NewFlight(kSeats), NewFlight(kSeats),
                                            NewFlight(kSeats)};

  std::atomic<int> answered{0};
  // One log per client, all created before the threads start, so each thread appends to its own
  // vector without a lock.
  std::vector<std::vector<Sent>> logs(kClients);
  // Counts the eight clients and the main thread, so the wait for the kill starts together with
  // the load.
  std::latch start(kClients + 1);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // A fixed seed per client repeats the same sequence of random numbers on each run, though
      // the timing of the kill still varies.
      std::mt19937 random(c + 1);
      std::vector<std::string> mine;  // booked and not cancelled yet
      std::unique_ptr<itest::Http> client;
      try {
        client = std::make_unique<itest::Http>();
      } catch (const std::exception& error) {
        // The failure is recorded and the thread goes on to the latch; leaving here would keep the
        // main thread and the other clients waiting forever. The null client then skips the loop.
        ADD_FAILURE() << "client " << c << " could not connect: " << error.what();
      }
      start.arrive_and_wait();
      for (int i = 0; client && i < kRequestsEach && Clock::now() < loadEnds; ++i) {
        Sent sent;
        sent.user = c % users.size();
        const Headers& auth = users[sent.user].auth;
        // About a quarter of the requests cancel, once this client has a booking to cancel.
        if (!mine.empty() && random() % 4 == 0) {
          const auto at = mine.begin() + static_cast<long>(random() % mine.size());
          sent.cancellation = true;
          // The id is copied before the erase invalidates the iterator. It leaves the list
          // whatever the answer, so the load cancels a booking at most once and an answered
          // cancellation can be expected to be 200.
          sent.booking = *at;
          mine.erase(at);
          sent.answer = Attempt(*client, "DELETE", "/bookings/" + sent.booking, "", auth);
        } else {
          sent.flight = flights[random() % flights.size()];
          // Client and round make the key unique, such as crash-3-17, so no answer during the load
          // may be a replay.
          sent.key = "crash-" + std::to_string(c) + "-" + std::to_string(i);
          sent.body = BookingBody(sent.flight);
          sent.answer = Attempt(*client, "POST", "/bookings/", sent.body, Keyed(sent.key, auth));
          // Only an answered booking can be cancelled later, so each cancellation refers to a
          // booking whose key and answer are known.
          if (sent.answer.status == 200) mine.push_back(IdOf(sent.answer));
        }
        // Read before the move below empties the record. The unanswered request is still logged,
        // because its retry is the case this test is about.
        const bool gone = sent.answer.status == 0;
        logs[c].push_back(std::move(sent));
        if (gone) break;
        ++answered;
      }
    });
  }
  start.arrive_and_wait();
  while (answered < kKillAfterAnswers && Clock::now() < killAt) std::this_thread::sleep_for(5ms);
  // Reached after 150 answers or at the time limit, whichever comes first. SIGKILL cannot be
  // caught, so the service gets no chance to finish or clean up.
  service->Signal(SIGKILL);
  // Taken just after the signal, so it may include a few answers read around the kill; it only has
  // to show that the load had begun.
  const int answeredBeforeKill = answered;
  // 128 plus the signal number, 137 for SIGKILL, tells a killed process from one that had already
  // ended by itself.
  EXPECT_EQ(service->WaitExit(5s), 128 + SIGKILL);
  // The logs may be read only after every client has ended.
  for (auto& client : clients) client.join();

  std::vector<Sent> sent;
  // Joined client by client with each client's order kept, so a booking always comes before its
  // cancellation. The retries below run in this order.
  for (auto& log : logs) sent.insert(sent.end(), log.begin(), log.end());
  int unanswered = 0;
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.cancellation ? "cancelling " + s.booking : "booking with " + s.key);
    if (s.answer.status == 0) {
      ++unanswered;
      continue;
    }
    EXPECT_EQ(s.answer.status, 200) << s.answer.body;
    EXPECT_FALSE(s.answer.HasHeader(kReplayed));
  }
  ASSERT_GT(answeredBeforeKill, 0) << "the load had not started";
  ASSERT_GT(unanswered, 0) << "the kill fell after the load instead of during it";

  // Nothing has been sent again yet, so the state read next is what the kill left behind.
  service = std::make_unique<itest::Service>(OptionsFor(*database));
  ASSERT_TRUE(service->Running());

  // Everything answered 200 before the kill is stored, and the kept answers are exactly the
  // answers sent.
  const auto survivors = StoredBookings();
  // Taken with the survivors, before the retries add keys of their own.
  const int keptBefore = Count("SELECT count(*) FROM idempotency_keys");
  int answeredBookings = 0;
  {
    const auto& bookings = survivors;
    const auto kept = KeptAnswers();
    for (const Sent& s : sent) {
      // An unanswered request may or may not have been committed; its retry settles which.
      if (s.answer.status != 200) continue;
      const std::string id = IdOf(s.answer);
      SCOPED_TRACE(s.cancellation ? "cancelled " + id : "booked " + id + " with " + s.key);
      ASSERT_TRUE(bookings.contains(id));
      const Stored& stored = bookings.at(id);
      EXPECT_EQ(stored.user, std::to_string(users[s.user].id));
      if (s.cancellation) {
        EXPECT_EQ(id, s.booking);
        EXPECT_EQ(stored.status, "cancelled");
        EXPECT_EQ(TextField(s.answer, "status"), "cancelled");
      } else {
        // The status is not checked here, because a later cancellation, even an unanswered one,
        // may have changed it.
        ++answeredBookings;
        EXPECT_EQ(stored.flight, s.flight);
        EXPECT_EQ(kept.contains(s.answer.body) ? kept.at(s.answer.body) : 0, 1)
            << "the answer is kept with its key";
      }
    }
  }

  // Every request again, as a client that saw no answer would send it.
  itest::Http client;
  std::map<std::string, Response> finalAnswers;  // key -> the answer it ends with
  // Points into sent, which must not grow or be reordered from here on.
  std::map<std::string, const Sent*> byKey;
  std::set<std::string> cancelled;
  int replayedUnanswered = 0;
  int ranUnanswered = 0;
  for (const Sent& s : sent) {
    const Headers& auth = users[s.user].auth;
    if (s.cancellation) {
      SCOPED_TRACE("cancelling " + s.booking + " again");
      const Response again = client.Request("DELETE", "/bookings/" + s.booking, "", auth);
      // A cancellation that was answered must now give 409. An unanswered one may give 200, having
      // never taken effect, or 409, having been committed before the kill; anything else fails.
      if (s.answer.status == 200 || again.status != 200) {
        EXPECT_EQ(again.status, 409) << again.body;
        EXPECT_EQ(ErrorText(again), kAlreadyCancelled);
      }
      cancelled.insert(s.booking);
      continue;
    }
    SCOPED_TRACE("booking again with " + s.key);
    byKey[s.key] = &s;
    const Response again = client.Request("POST", "/bookings/", s.body, Keyed(s.key, auth));
    ASSERT_EQ(again.status, 200) << again.body;
    if (s.answer.status == 200) {
      // The original text must come back even if the booking was cancelled during the load, so the
      // answer has to be the kept one and not one built from the current row.
      EXPECT_EQ(again.body, s.answer.body);
      EXPECT_EQ(again.Header(kReplayed), "true");
    } else if (again.HasHeader(kReplayed)) {
      EXPECT_EQ(again.Header(kReplayed), "true");
      EXPECT_TRUE(survivors.contains(IdOf(again))) << "a replayed booking was stored before";
      ++replayedUnanswered;
    } else {
      EXPECT_FALSE(survivors.contains(IdOf(again))) << "a booking run now is new";
      ++ranUnanswered;
      // The key that has just run is sent once more, to show that a retry's own answer is kept
      // too.
      const Response replay = client.Request("POST", "/bookings/", s.body, Keyed(s.key, auth));
      EXPECT_EQ(replay.status, 200) << replay.body;
      EXPECT_EQ(replay.body, again.body);
      EXPECT_EQ(replay.Header(kReplayed), "true");
    }
    EXPECT_EQ(NumberField(again, "flight_id"), s.flight);
    EXPECT_EQ(NumberField(again, "user_id"), std::to_string(users[s.user].id));
    // For an unanswered request this is the retry's answer, so each key ends with exactly one.
    finalAnswers[s.key] = again;
  }
  // What the kill left behind is exactly the bookings answered and those replayed now: no
  // booking committed without its key, and no key without its booking.
  EXPECT_EQ(survivors.size(), static_cast<std::size_t>(answeredBookings + replayedUnanswered));
  // With 120 answered bookings and 3 replayed ones, both counts must be 123. Cancelled bookings
  // keep their rows and so are included.
  EXPECT_EQ(keptBefore, answeredBookings + replayedUnanswered);
  // Goes into the test report to show how the kill fell. The unanswered total includes
  // cancellations, so the two counts after it may add up to less.
  RecordProperty("unanswered", unanswered);
  RecordProperty("unanswered_replayed", replayedUnanswered);
  RecordProperty("unanswered_run_on_retry", ranUnanswered);

  // One booking per key, each kept once with its answer, and no booking without a key.
  const auto bookings = StoredBookings();
  const auto kept = KeptAnswers();
  std::set<std::string> ids;
  std::map<std::string, int> confirmed;  // flight -> confirmed bookings, by this client's count
  for (const auto& [key, answer] : finalAnswers) {
    SCOPED_TRACE(key);
    const std::string id = IdOf(answer);
    EXPECT_TRUE(ids.insert(id).second) << "booking " << id << " answers two keys";
    EXPECT_EQ(kept.contains(answer.body) ? kept.at(answer.body) : 0, 1);
    ASSERT_TRUE(bookings.contains(id));
    const Stored& stored = bookings.at(id);
    EXPECT_EQ(stored.flight, byKey.at(key)->flight);
    // Every booking in the set had its cancellation sent again above, with 200 or "already
    // cancelled" as the accepted outcomes, so none may still be confirmed.
    EXPECT_EQ(stored.status, cancelled.contains(id) ? "cancelled" : "confirmed");
    if (!cancelled.contains(id)) ++confirmed[stored.flight];
  }
  EXPECT_EQ(bookings.size(), finalAnswers.size());
  EXPECT_EQ(Count("SELECT count(*) FROM idempotency_keys"), static_cast<int>(finalAnswers.size()));
  for (const std::string& id : cancelled) EXPECT_TRUE(ids.contains(id)) << id;

  for (const std::string& flight : flights) {
    SCOPED_TRACE("flight " + flight);
    // The expected number comes from the answers alone, independent of the database; a flight with
    // no confirmed booking reads as 0 from the map.
    EXPECT_EQ(
        Count("SELECT count(*) FROM bookings WHERE status = 'confirmed' AND flight_id = " + flight),
        confirmed[flight]);
    // Cancelled bookings must have given their seat back: 40 confirmed leave 2360 of 2400.
    EXPECT_EQ(std::stoi(Seats(flight)), kSeats - confirmed[flight]);
  }
}

class KeyedTwoProcessTest : public KeyedDurabilityTest {
 protected:
  void SetUp() override {
    host =
        std::make_unique<SecondHost>(static_cast<unsigned short>(std::stoi(itest::Cluster().port)));
    // Started from inside the second host but on the fixture's own database, so the two services
    // share nothing here but their stored data.
    host->Inside([&] { second = std::make_unique<itest::Service>(OptionsFor(*database)); });
    ASSERT_TRUE(second->Running());
  }

  void TearDown() override {
    // The service goes before the host it was started in; the members are declared in the order
    // that gives the same sequence on destruction.
    second.reset();
    host.reset();
  }

  // A thread on the second service when onSecond, on the first otherwise.
  std::thread On(bool onSecond, std::function<void()> fn) {
    return onSecond ? host->Thread(std::move(fn)) : std::thread(std::move(fn));
  }

  // The second service's request log lines for method and target with status; they reach
  // its stdout once its event loop has finished its turn.
  std::size_t SecondLogs(const std::string& method, const std::string& target, int status,
                         std::size_t atLeast) {
    // The whole output is counted afresh on each pass. After the deadline the count found so far
    // is returned, so the caller's comparison reports the shortfall instead of the test hanging.
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      std::size_t found = 0;
      for (const auto& log : itest::RequestLogs(second->Stdout())) {
        if (log.method == method && log.target == target && log.status == status) ++found;
      }
      if (found >= atLeast || Clock::now() > deadline) return found;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::unique_ptr<SecondHost> host;
  std::unique_ptr<itest::Service> second;
};

// Three blocks, each with its own flight: one process's answers retried on the other, bookings
// racing cancellations over both, and one key sent to both at the same moment. Counts over whole
// tables are compared with a value taken inside the block, because earlier blocks leave rows
// behind.
TEST_F(KeyedTwoProcessTest, RetriesAcrossProcessesReplayAndSeatsStayConsistent) {
  // Keyed bookings answered by the first process replay on the second.
  {
    constexpr int kKeys = 12;
    const std::vector<Account> users = {User(), User()};
    const std::string flight = NewFlight(kKeys + 5);
    std::vector<Response> first;
    for (int i = 0; i < kKeys; ++i) {
      first.push_back(Post("/bookings/", BookingBody(flight),
                           Keyed("across-" + std::to_string(i), users[i % 2].auth)));
      ASSERT_EQ(first.back().status, 200) << first.back().body;
      EXPECT_FALSE(first.back().HasHeader(kReplayed));
    }
    const int bookings = Count("SELECT count(*) FROM bookings");
    const int keys = Count("SELECT count(*) FROM idempotency_keys");
    // Sized beforehand so the thread fills it by index; it is read only after the join.
    std::vector<Response> retried(kKeys);
    host->Thread([&] {
          itest::Http client;
          for (int i = 0; i < kKeys; ++i) {
            retried[i] = Attempt(client, "POST", "/bookings/", BookingBody(flight),
                                 Keyed("across-" + std::to_string(i), users[i % 2].auth));
          }
        })
        .join();
    for (int i = 0; i < kKeys; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(retried[i].status, 200) << retried[i].body;
      EXPECT_EQ(retried[i].body, first[i].body);
      EXPECT_EQ(retried[i].Header(kReplayed), "true");
    }
    // Must come before any other booking is sent to the second process, since the lines are
    // counted from its start.
    EXPECT_EQ(SecondLogs("POST", "/bookings/", 200, kKeys), static_cast<std::size_t>(kKeys))
        << "the retries went to the second process";
    EXPECT_EQ(Count("SELECT count(*) FROM bookings"), bookings);
    EXPECT_EQ(Count("SELECT count(*) FROM idempotency_keys"), keys);
    // 17 seats less 12 bookings; a retry that booked again would leave fewer than 5.
    EXPECT_EQ(Seats(flight), "5");
  }

  // Bookings and cancellations of one flight spread over both processes: each held booking
  // is cancelled from both sides at once, and seats freed are taken again.
  {
    constexpr int kSeats = 16;
    constexpr int kHeld = 8;
    constexpr int kBookersEach = 3;
    constexpr int kAttemptsEach = 6;
    const std::vector<Account> users = {User(), User(), User()};
    const std::string flight = NewFlight(kSeats);
    std::vector<std::string> held;
    for (int i = 0; i < kHeld; ++i) {
      // Sent without a key, so these add nothing to the key count taken below.
      const Response response = Post("/bookings/", BookingBody(flight), users[i % 3].auth);
      ASSERT_EQ(response.status, 200) << response.body;
      held.push_back(IdOf(response));
    }
    const int keys = Count("SELECT count(*) FROM idempotency_keys");

    std::atomic<int> booked{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> alreadyCancelled{0};
    std::atomic<int> unexpected{0};
    // Three bookers and one canceller on each side, 8 threads in all.
    std::latch start(2 * kBookersEach + 2);
    std::vector<std::thread> clients;
    for (int side = 0; side < 2; ++side) {
      for (int b = 0; b < kBookersEach; ++b) {
        clients.push_back(On(side == 1, [&, side, b] {
          itest::Http client;
          start.arrive_and_wait();
          for (int i = 0; i < kAttemptsEach; ++i) {
            const std::string key = "spread-" + std::to_string(side) + "-" + std::to_string(b) +
                                    "-" + std::to_string(i);
            const Response response = Attempt(client, "POST", "/bookings/", BookingBody(flight),
                                              Keyed(key, users[b].auth));
            if (response.status == 200) {
              // Every key here is new, so a replay counts as unexpected even with status 200.
              ++(response.HasHeader(kReplayed) ? unexpected : booked);
            } else if (response.status != 400 || ErrorText(response) != "No seats available") {
              ++unexpected;
            }
          }
        }));
      }
      clients.push_back(On(side == 1, [&, side] {
        itest::Http client;
        start.arrive_and_wait();
        for (int n = 0; n < kHeld; ++n) {
          // The two sides go through the held bookings in opposite orders, and meet halfway.
          const int i = side == 0 ? n : kHeld - 1 - n;
          // The account must be the one that booked held[i], hence the same i % 3 as above.
          const Response response =
              Attempt(client, "DELETE", "/bookings/" + held[i], "", users[i % 3].auth);
          if (response.status == 200) {
            ++cancelled;
          } else if (response.status == 409 && ErrorText(response) == kAlreadyCancelled) {
            ++alreadyCancelled;
          } else {
            ++unexpected;
          }
        }
      }));
    }
    for (auto& client : clients) client.join();

    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(cancelled, kHeld) << "each held booking is cancelled exactly once";
    // 16 cancellations reach 8 bookings, so the losing half must all be told the booking is
    // already cancelled.
    EXPECT_EQ(alreadyCancelled, kHeld);
    EXPECT_EQ(
        Count("SELECT count(*) FROM bookings WHERE status = 'cancelled' AND flight_id = " + flight),
        kHeld);
    const int confirmed =
        Count("SELECT count(*) FROM bookings WHERE status = 'confirmed' AND flight_id = " + flight);
    // All held bookings are cancelled by now, so the confirmed ones are exactly those made with a
    // key. 36 attempts compete for 8 free seats and up to 8 freed ones, which puts the number
    // between 8 and 16.
    EXPECT_EQ(confirmed, booked);
    EXPECT_GE(confirmed, kSeats - kHeld) << "the seats free from the start are all taken";
    EXPECT_EQ(std::stoi(Seats(flight)), kSeats - confirmed);
    // Only a successful booking may leave a key; attempts refused for want of a seat must add
    // none.
    EXPECT_EQ(Count("SELECT count(*) FROM idempotency_keys"), keys + booked);
  }

  // Simultaneous requests with one key, half of them to each process: one booking per key.
  {
    constexpr int kKeys = 5;
    constexpr int kClientsEach = 4;
    const Account user = User();
    // Twice the seats needed, so a duplicate booking would succeed and show in the counts instead
    // of being hidden by a refusal.
    const std::string flight = NewFlight(2 * kKeys);
    for (int k = 0; k < kKeys; ++k) {
      SCOPED_TRACE(k);
      const std::string key = "together-" + std::to_string(k);
      std::vector<Response> answers(2 * kClientsEach);
      std::latch start(2 * kClientsEach);
      std::vector<std::thread> clients;
      for (int c = 0; c < 2 * kClientsEach; ++c) {
        // Odd clients go to the second process and even ones to the first, four each.
        clients.push_back(On(c % 2 == 1, [&, c] {
          itest::Http client;
          start.arrive_and_wait();
          answers[c] =
              Attempt(client, "POST", "/bookings/", BookingBody(flight), Keyed(key, user.auth));
        }));
      }
      for (auto& client : clients) client.join();
      itest::ExpectOneOriginalAndItsReplays(answers);
      // The flight is shared by all keys, so the count grows by one per round: after the third key
      // it must be 3.
      EXPECT_EQ(Count("SELECT count(*) FROM bookings WHERE flight_id = " + flight), k + 1);
    }
    EXPECT_EQ(std::stoi(Seats(flight)), kKeys);
  }
}

}  // namespace
