#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg_connection.hpp"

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

// The loop's reader: one long-lived connection in pipeline mode shared by
// every read that needs no transaction. One batch is on the wire at a time:
// reads queued while it is out gather behind it and leave together, in one
// send and one sync group, once its last answer is in, so under load the
// server wakes and answers once per batch. Results come back in order. A
// failing read makes the server skip the rest of its group: those are sent
// again, so one statement's failure fails nothing but itself. Lookups by key
// on one table queued for the same batch go out as one statement (their
// KeyedRead form), and each caller gets a result holding only its own row.
// At most `maxInFlight` statements are on the wire at once; the rest wait in
// FIFO order, for the pool wait limit at most. A read held back that long
// only by a slow batch goes out behind it instead. Only the loop's own
// thread uses it.
class ReadPipeline : public std::enable_shared_from_this<ReadPipeline> {
 public:
  ReadPipeline(boost::asio::any_io_executor executor, ConnectionSettings settings,
               std::size_t maxInFlight);
  ReadPipeline(const ReadPipeline&) = delete;
  ReadPipeline& operator=(const ReadPipeline&) = delete;

  // Queues one statement and waits for its answer. The statement text and
  // values must live until then.
  boost::asio::awaitable<PipelinedAnswer> Execute(Statement statement);

  // Makes the reader prepare `sql` afresh, when it still runs it under `name`
  // on connection `link`; `everything` forgets all its statements (the server
  // lost them all). The outdated name is deallocated on the next send.
  void Forget(std::string_view sql, const std::string& name, std::uint64_t link, bool everything);

  // Shutdown: fails whatever waits and closes the connection now, while the
  // loop still runs.
  void Close();

  bool Open() const { return link_ != nullptr; }
  std::size_t InFlight() const;
  std::size_t Queued() const { return queue_.size(); }
  // Statements sent that answered lookups by key together.
  std::uint64_t KeyedSent() const { return keyedSent_; }
  bool PreparesStatements() const { return settings_.preparedStatements; }

 private:
  struct Request;
  enum class Stage;
  struct Group;
  struct Link;

  void WaitRanOut(Request& request);
  void ScheduleFlush();
  void Flush(bool behindBatch = false);
  bool SendQueued(Link& link);
  bool SendStatement(Link& link, Group group, const Statement& statement);
  std::vector<Request*> TakeKeyed();
  bool SendKeyed(Link& link, std::vector<Request*> lookups);
  void AnswerKeyed(Link& link, Group& done);
  void StartOpen();
  boost::asio::awaitable<void> OpenLink(std::shared_ptr<ReadPipeline> /*self*/);
  // Each coroutine holds the reader alive through its first parameter.
  boost::asio::awaitable<void> Receive(std::shared_ptr<ReadPipeline> /*self*/,
                                       std::shared_ptr<Link> link);
  boost::asio::awaitable<void> WriteOut(std::shared_ptr<ReadPipeline> /*self*/,
                                        std::shared_ptr<Link> link);
  void Deliver(const std::shared_ptr<Link>& link, Result result);
  void Break(const std::shared_ptr<Link>& link, const std::string& text);
  void FailQueued(const std::string& text);
  void Requeue();
  static void Answer(Request& request, Result result, std::string lost);

  boost::asio::any_io_executor executor_;
  ConnectionSettings settings_;
  std::size_t maxInFlight_;
  std::deque<Request*> queue_;
  // Reads the server skipped because an earlier one of their group failed;
  // they go back to the head of the queue when the group ends.
  std::vector<Request*> skipped_;
  std::shared_ptr<Link> link_;
  std::uint64_t links_ = 0;
  std::uint64_t keyedSent_ = 0;
  bool flushPosted_ = false;
  bool opening_ = false;
  bool closed_ = false;
};

}  // namespace store
