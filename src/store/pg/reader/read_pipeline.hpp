#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg/pg_connection.hpp"
#include "store/pg/reader/read_request.hpp"

namespace store {

struct ReaderLink;
struct SentStatement;

// How many searches the reader has on the wire at once. The server runs the
// reader's statements one after another, so each read waits for the searches
// sent before it: with one at a time, a lookup waits for one search at most,
// and the loop's searches, one after another on the server anyway, lose a
// round trip each.
inline constexpr std::size_t kSearchesOnTheWire = 1;

// The loop's reader: one long-lived connection in pipeline mode shared by
// every read that needs no transaction. One batch is on the wire at a time:
// reads queued while it is out gather behind it and leave together, in one
// send and one sync group, once its last answer is in, so under load the
// server wakes and answers once per batch. Results come back in order. A
// failing read makes the server skip the rest of its sync group: those are sent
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
  // Queueing and sending (read_pipeline.cpp).
  void WaitRanOut(ReadRequest& request);
  void ScheduleFlush();
  void Flush(bool behindBatch = false);
  bool SendQueued(ReaderLink& link);
  bool JoinsTheBatch(const ReaderLink& link) const;
  bool SendStatement(ReaderLink& link, SentStatement sent, const Statement& statement);
  bool SendSharedLookup(ReaderLink& link, std::vector<ReadRequest*> lookups);
  void FailQueued(const std::string& text);

  // Handing results to their callers (read_pipeline_delivery.cpp).
  void Deliver(const std::shared_ptr<ReaderLink>& link, Result result);
  void AnswerSharedLookup(ReaderLink& link, SentStatement& done);
  void Requeue();

  // The connection's life (read_pipeline_link.cpp). Each coroutine holds the
  // reader alive through its first parameter.
  void StartOpen();
  boost::asio::awaitable<void> OpenLink(std::shared_ptr<ReadPipeline> /*self*/);
  boost::asio::awaitable<void> Receive(std::shared_ptr<ReadPipeline> /*self*/,
                                       std::shared_ptr<ReaderLink> link);
  boost::asio::awaitable<void> WriteOut(std::shared_ptr<ReadPipeline> /*self*/,
                                        std::shared_ptr<ReaderLink> link);
  void Break(const std::shared_ptr<ReaderLink>& link, const std::string& text);

  boost::asio::any_io_executor executor_;
  ConnectionSettings settings_;
  std::size_t maxInFlight_;
  std::deque<ReadRequest*> queue_;
  // Reads to send again: the server skipped them after an earlier failure in
  // their sync group, or their shared lookup failed. They go back to the head
  // of the queue when the sync group ends.
  std::vector<ReadRequest*> resend_;
  std::shared_ptr<ReaderLink> link_;
  std::uint64_t links_ = 0;
  std::uint64_t keyedSent_ = 0;
  std::size_t searchesOut_ = 0;  // searches on the wire, while a batch is put together
  bool flushPosted_ = false;
  bool opening_ = false;
  bool closed_ = false;
};

}  // namespace store
