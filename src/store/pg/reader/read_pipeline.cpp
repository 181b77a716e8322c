#include "store/pg/reader/read_pipeline.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "store/pg/reader/reader_link.hpp"
#include "store/pg/reader/shared_lookup.hpp"

namespace store {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kShutdownText = "the database connection was closed at shutdown";

// A search is sent unnamed, planned for its values (RunMode::Search).
bool IsSearch(const ReadRequest& request) { return request.statement.oneOff; }

}  // namespace

ReadPipeline::ReadPipeline(asio::any_io_executor executor, ConnectionSettings settings,
                           std::size_t maxInFlight)
    : executor_(std::move(executor)), settings_(std::move(settings)), maxInFlight_(maxInFlight) {}

std::size_t ReadPipeline::InFlight() const { return link_ ? link_->inFlight.size() : 0; }

asio::awaitable<PipelinedAnswer> ReadPipeline::Execute(Statement statement) {
  ReadRequest request(executor_, statement,
                      std::min(settings_.limits.poolWait, settings_.limits.Answer()));
  if (closed_) {
    request.Answer(nullptr, std::string(kShutdownText));
    co_return std::move(request.answer);
  }
  queue_.push_back(&request);
  ScheduleFlush();
  while (!request.answered) {
    boost::system::error_code ec;
    co_await request.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!request.answered && !ec) WaitRanOut(request);
  }
  co_return std::move(request.answer);
}

// A read's timer ran out. Queued, it may wait the pool wait limit; on the
// wire, it has the answer limit from its send instead. A timer that ran out
// before the limit that applies is moved to it.
void ReadPipeline::WaitRanOut(ReadRequest& request) {
  const auto answerBy = request.sentAt + settings_.limits.Answer();
  if (request.sent && Clock::now() < answerBy) {
    request.wake.expires_at(answerBy);
    return;
  }
  const auto waitBy = request.queuedAt + settings_.limits.poolWait;
  if (!request.sent && Clock::now() < waitBy) {
    request.wake.expires_at(waitBy);
    return;
  }
  if (!request.sent && link_ && !link_->inFlight.empty()) {
    // Held back behind a slow batch rather than for want of a connection:
    // it goes out now and waits on the server under the answer limit, as
    // the batch ahead of it does.
    Flush(/*behindBatch=*/true);
    if (request.sent) {
      request.wake.expires_at(request.sentAt + settings_.limits.Answer());
      return;
    }
  }
  if (!request.sent) {
    std::erase(queue_, &request);
    std::erase(resend_, &request);
    request.Answer(nullptr, fmt::format("timed out after {} ms waiting for a database connection",
                                        settings_.limits.poolWait.count()));
    return;
  }
  // The server stopped answering: whatever else is on the wire waits in vain too.
  const std::string text =
      fmt::format("no answer from the database within {} ms", settings_.limits.Answer().count());
  if (link_) {
    const std::shared_ptr<ReaderLink> stuck = link_;
    Break(stuck, text);
  }
  if (!request.answered) request.Answer(nullptr, text);
}

// The flush runs after the handlers already queued on the loop, so the reads
// they queue meanwhile go out in the same batch.
void ReadPipeline::ScheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->Flush();
  });
}

void ReadPipeline::Flush(bool behindBatch) {
  if (closed_ || queue_.empty()) return;
  if (!link_) {
    StartOpen();
    return;
  }
  const std::shared_ptr<ReaderLink> link = link_;
  // One batch on the wire at a time: reads that arrive meanwhile gather
  // behind it and go out together once its last answer is in, so that under
  // load the server wakes, and answers, once per batch rather than per read.
  if (!link->inFlight.empty() && !behindBatch) return;
  link->connection->StopWatching();
  // Questioned after a rest, as the pool does before lending, in case the
  // watch missed the server going.
  if (link->inFlight.empty() && !link->connection->ProbeIdle()) {
    Break(link, link->connection->ErrorText());  // the reads go out on a fresh one
    return;
  }
  if (!SendQueued(*link)) {
    Break(link, link->connection->ErrorText());
    return;
  }
  const int pending = link->Wire().FlushSome();
  if (pending < 0) {
    Break(link, link->connection->ErrorText());
    return;
  }
  if (pending > 0 && !link->writing) {
    link->writing = true;
    asio::co_spawn(executor_, WriteOut(shared_from_this(), link), asio::detached);
  }
  if (!link->inFlight.empty() && !link->receiving) {
    link->receiving = true;
    asio::co_spawn(executor_, Receive(shared_from_this(), link), asio::detached);
  }
}

// Moves queued reads onto the wire, in one sync group, as far as the
// in-flight bound allows; the rest stay queued in order.
bool ReadPipeline::SendQueued(ReaderLink& link) {
  for (const std::string& name : link.outdated) {
    const std::string text = "DEALLOCATE " + name;
    std::string unnamed;
    bool prepares = false;
    link.inFlight.push_back({nullptr, ResultStage::Statement, {}, nullptr, nullptr});
    if (!link.Wire().Send(Statement{text, {}, true}, &unnamed, &prepares)) return false;
  }
  link.outdated.clear();
  // A search, planned afresh for its values, costs the server far more than a
  // lookup or a page by key, and the server runs the statements of a
  // connection one after another: the batch's other reads go before its
  // searches, and at most kSearchesOnTheWire searches are out at once, so that
  // a read waits for that many searches at most, not for all its loop sends.
  std::ranges::stable_partition(queue_,
                                [](const ReadRequest* request) { return !IsSearch(*request); });
  searchesOut_ =
      static_cast<std::size_t>(std::ranges::count_if(link.inFlight, [](const SentStatement& sent) {
        return sent.request != nullptr && IsSearch(*sent.request);
      }));
  while (JoinsTheBatch(link)) {
    std::vector<ReadRequest*> lookups = TakeSharedLookups(queue_);
    if (!lookups.empty()) {
      if (!SendSharedLookup(link, std::move(lookups))) return false;
      continue;
    }
    ReadRequest& request = *queue_.front();
    queue_.pop_front();
    request.MarkSent(Clock::now(), link.id);
    if (IsSearch(request)) ++searchesOut_;
    SentStatement sent{&request, ResultStage::Statement, request.statement.sql, nullptr, nullptr};
    if (!SendStatement(link, std::move(sent), request.statement)) return false;
  }
  return true;
}

// Whether the read at the head of the queue goes out with the batch.
bool ReadPipeline::JoinsTheBatch(const ReaderLink& link) const {
  if (queue_.empty() || link.inFlight.size() >= maxInFlight_) return false;
  return !IsSearch(*queue_.front()) || searchesOut_ < kSearchesOnTheWire;
}

// Puts one statement on the wire, ending the sync group when nothing more
// goes out with it. In flight before it is sent, so that a failed send
// answers it.
bool ReadPipeline::SendStatement(ReaderLink& link, SentStatement sent, const Statement& statement) {
  link.inFlight.push_back(std::move(sent));
  SentStatement& last = link.inFlight.back();
  last.endsSync = !JoinsTheBatch(link);
  bool prepares = false;
  if (!link.Wire().Send(statement, &last.statementName, &prepares, last.endsSync)) return false;
  if (prepares) last.stage = ResultStage::Prepare;
  return true;
}

bool ReadPipeline::SendSharedLookup(ReaderLink& link, std::vector<ReadRequest*> lookups) {
  const std::string keys = SharedLookupKeys(lookups);
  const char* const value = keys.c_str();
  const Statement statement{lookups.front()->statement.keyed->sql, {&value, 1}};
  const Clock::time_point now = Clock::now();
  for (ReadRequest* request : lookups) request->MarkSent(now, link.id);
  SentStatement sent{nullptr, ResultStage::Statement, statement.sql, nullptr, nullptr};
  sent.lookups = std::move(lookups);
  if (!SendStatement(link, std::move(sent), statement)) return false;
  ++keyedSent_;
  return true;
}

void ReadPipeline::FailQueued(const std::string& text) {
  const std::deque<ReadRequest*> waiting = std::move(queue_);
  queue_.clear();
  for (ReadRequest* request : waiting) request->Answer(nullptr, text);
}

void ReadPipeline::Forget(std::string_view sql, const std::string& name, std::uint64_t link,
                          bool everything) {
  if (!link_ || link_->id != link) return;  // that connection is gone, and its names with it
  if (everything) {
    link_->Wire().ForgetAll();
  } else if (!name.empty() && link_->Wire().ForgetNamed(sql, name)) {
    link_->outdated.push_back(name);
  }
}

void ReadPipeline::Close() {
  closed_ = true;
  if (link_) {
    const std::shared_ptr<ReaderLink> link = link_;
    Break(link, std::string(kShutdownText));
  }
  FailQueued(std::string(kShutdownText));  // reads to resend too, requeued by Break
}

}  // namespace store
