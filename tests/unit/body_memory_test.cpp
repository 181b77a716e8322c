/*
 * Tests the budget for request bodies from the bottom up: the shared byte counter alone, then a
 * reservation that draws on it, then a Beast parser whose body stores only what its reservation
 * can cover. In the parser cases, Parse hangs the reservation on the body and feeds in one whole
 * request, and the test compares the text read, the bytes reserved and the bytes in use.
 */
#include "http/body_memory.hpp"

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/bounded_body.hpp"

namespace {

namespace bhttp = boost::beast::http;

TEST(BodyMemory, TakesWhatFitsAndGivesItBack) {
  http::BodyMemory memory(100);
  EXPECT_TRUE(memory.TryTake(60));
  // 60 + 41 is one past the bound. A refused take must count nothing, or the 40 after it would not
  // fit.
  EXPECT_FALSE(memory.TryTake(41));
  EXPECT_TRUE(memory.TryTake(40));
  EXPECT_EQ(memory.InUse(), 100U);
  EXPECT_FALSE(memory.TryTake(1));
  memory.GiveBack(60);
  EXPECT_TRUE(memory.TryTake(60));
  memory.GiveBack(100);
  EXPECT_EQ(memory.InUse(), 0U);
}

TEST(BodyMemory, AReservationGrowsToWhatItCoversAndGivesAllBackAtItsEnd) {
  http::BodyMemory memory(100);
  {
    http::BodyReservation reservation(memory);
    // Cover names the total to hold, not an addition: 20 after 30 leaves 30, and 100 after 30
    // takes 70 more.
    EXPECT_TRUE(reservation.Cover(30));
    EXPECT_TRUE(reservation.Cover(20));  // already covered
    EXPECT_EQ(memory.InUse(), 30U);
    EXPECT_FALSE(reservation.Cover(101));
    EXPECT_EQ(reservation.Bytes(), 30U);
    EXPECT_TRUE(reservation.Cover(100));
    EXPECT_EQ(memory.InUse(), 100U);
    reservation.Release();
    EXPECT_EQ(memory.InUse(), 0U);
    EXPECT_TRUE(reservation.Cover(10));
  }
  EXPECT_EQ(memory.InUse(), 0U);
  // Made without a memory, a reservation has no bound to run into.
  http::BodyReservation unbounded;
  EXPECT_TRUE(unbounded.Cover(std::uint64_t{1} << 40));
}

// Threads take and give back at once, as the loops do: the bound holds at
// every moment, and what all gave back leaves nothing in use. Each thread holds
// four bodies at once, which alone pass the bound in some rounds, so that
// refusals come however the threads happen to be scheduled.
TEST(BodyMemory, TheBoundHoldsUnderThreadsTakingAtOnce) {
  constexpr std::uint64_t kBound = 1000;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20'000;
  constexpr int kHeld = 4;
  http::BodyMemory memory(kBound);
  std::atomic<bool> passed{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Made anew each round, so all four give back before the next. When the remainder for k =
        // 0 is 149, the sizes are 249, 250, 251 and 252, 1002 in all, so at least one is refused
        // even with no other thread running.
        std::array<http::BodyReservation, kHeld> held{
            http::BodyReservation(memory), http::BodyReservation(memory),
            http::BodyReservation(memory), http::BodyReservation(memory)};
        for (int k = 0; k < kHeld; ++k) {
          const std::uint64_t bytes = 100 + static_cast<std::uint64_t>((t * 37 + i + k) % 200);
          if (!held[k].Cover(bytes)) ++refused;
          if (memory.InUse() > kBound) passed = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(memory.InUse(), 0U);
  // Four bodies of 100 to 299 bytes each against 1000: some were refused.
  EXPECT_GT(refused.load(), 0);
}

using Parser = bhttp::request_parser<http::BoundedStringBody>;

// Parses `request` whole, with the body covered by `reservation`.
boost::system::error_code Parse(Parser& parser, http::BodyReservation& reservation,
                                const std::string& request) {
  // Without eager, the parser would stop after the header and leave the body unread.
  parser.eager(true);
  // Set before put, which reads the body. Only a pointer is kept, so the reservation must outlive
  // the parsing.
  parser.get().body().reservation = &reservation;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(request), ec);
  // A body cut short is no error to put itself, so it becomes one here.
  if (!ec && !parser.is_done()) ec = bhttp::error::need_more;
  return ec;
}

// Sizes are in hex: 10,000 bytes in chunks of 100 give a hundred chunks headed 64. `chunk` must be
// above 0, since `at` advances by it.
std::string Chunked(const std::string& body, std::size_t chunk) {
  std::string encoded = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    encoded +=
        fmt::format("{:x}\r\n{}\r\n", std::min(chunk, body.size() - at), body.substr(at, chunk));
  }
  return encoded + "0\r\n\r\n";
}

struct BodyCase {
  std::string name;
  std::uint64_t bound;
  std::string request;
  bool refused;
};

TEST(BoundedStringBody, ABodyIsReadOnlyWhileItsStorageFitsTheBound) {
  const std::string body(10'000, 'b');
  const std::string lengthHead =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // A bound equal to the body leaves no slack: storage doubled past 10,000 bytes would not fit it.
  const std::vector<BodyCase> cases = {
      {"declared length that fits", 10'000, lengthHead + body, false},
      {"declared length past the bound", 9'999, lengthHead + body, true},
      {"chunked, in small chunks, that fits exactly", 10'000, Chunked(body, 100), false},
      {"chunked, in one chunk, that fits exactly", 10'000, Chunked(body, body.size()), false},
      {"chunked, in small chunks, a byte past the bound", 9'999, Chunked(body, 100), true},
      {"chunked, in one chunk, a byte past the bound", 9'999, Chunked(body, body.size()), true},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed in reverse order: the parser goes before the reservation it points to, which gives
    // back while the memory still exists.
    http::BodyMemory memory(c.bound);
    http::BodyReservation reservation(memory);
    Parser parser;
    const boost::system::error_code ec = Parse(parser, reservation, c.request);
    if (c.refused) {
      EXPECT_EQ(ec, http::OutOfBodyMemory()) << ec.message();
      EXPECT_LE(memory.InUse(), c.bound);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    const http::BoundedStringBody::value_type& read = parser.get().body();
    EXPECT_EQ(read.text, body);
    // What the body holds is what is taken from the bound.
    EXPECT_GE(reservation.Bytes(), read.text.capacity());
    EXPECT_EQ(memory.InUse(), reservation.Bytes());
  }
}

}  // namespace
