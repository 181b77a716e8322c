#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "store/pg/pg_connection.hpp"

namespace store {

// What a queued read gives back: its result, or nullptr and the text of what
// went wrong (the reader broke, timed out or could not be opened) in `lost`.
struct PipelinedAnswer {
  Result result;
  std::string lost;
  // The server-side name the statement ran under, and the connection that
  // knows it, for forgetting a name the schema has outdated.
  std::string statementName;
  std::uint64_t link = 0;
  // From the statement's own send to its own result; zero when never sent.
  std::chrono::steady_clock::duration roundTrip{};
};

// A caller of the loop's reader waiting for its statement; it lives in the
// caller's frame.
struct ReadRequest {
  using Clock = std::chrono::steady_clock;

  // `firstWake`: when to look at it first, the sooner of the pool wait limit
  // and the answer limit, so that a read sent at once is held to its answer
  // limit even where that is the shorter.
  ReadRequest(const boost::asio::any_io_executor& executor, Statement statement,
              Clock::duration firstWake)
      : statement(statement), wake(executor, firstWake) {}

  void MarkSent(Clock::time_point at, std::uint64_t link) {
    sent = true;
    sentAt = at;
    answer.link = link;
  }

  // Hands the caller its answer and wakes it.
  void Answer(Result result, std::string lost) {
    answer.result = std::move(result);
    answer.lost = std::move(lost);
    if (sent) answer.roundTrip = Clock::now() - sentAt;
    answered = true;
    wake.cancel();
  }

  Statement statement;
  // Runs out at the first wake, then at whichever of the pool wait limit (from
  // queueing) and the answer limit (from its send) applies; cancelled when the
  // answer is in.
  boost::asio::steady_timer wake;
  Clock::time_point queuedAt = Clock::now();
  bool sent = false;
  bool answered = false;
  Clock::time_point sentAt;
  PipelinedAnswer answer;
};

}  // namespace store
