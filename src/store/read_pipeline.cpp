#include "store/read_pipeline.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include <fmt/format.h>

namespace store {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kShutdownText = "the database connection was closed at shutdown";
constexpr std::string_view kOrderText = "the database answered out of order";
constexpr std::string_view kCopyText = "out of memory copying a row of a shared lookup";

// The most keys one shared lookup asks for; more go in the next statement.
constexpr std::size_t kMaxKeysPerLookup = 256;

// The rows of a shared lookup's result by the text of their key.
std::unordered_map<std::string_view, int> RowsByKey(const PGresult* shared, int keyColumn) {
  std::unordered_map<std::string_view, int> rows;
  for (int row = 0; row < PQntuples(shared); ++row) {
    rows.emplace(std::string_view(PQgetvalue(shared, row, keyColumn),
                                  static_cast<std::size_t>(PQgetlength(shared, row, keyColumn))),
                 row);
  }
  return rows;
}

// A result with `shared`'s columns holding its row `row`, or no row when
// `row` is negative; nullptr when libpq runs out of memory.
Result CopyRow(const PGresult* shared, int row) {
  Result own(PQcopyResult(shared, PG_COPYRES_ATTRS));
  if (!own || row < 0) return own;
  for (int column = 0; column < PQnfields(shared); ++column) {
    const bool null = PQgetisnull(shared, row, column) != 0;
    if (PQsetvalue(own.get(), 0, column, null ? nullptr : PQgetvalue(shared, row, column),
                   null ? -1 : PQgetlength(shared, row, column)) == 0) {
      return nullptr;
    }
  }
  return own;
}

}  // namespace

// A caller waiting for its statement; it lives in the caller's frame.
struct ReadPipeline::Request {
  Request(const asio::any_io_executor& executor, Statement statement, Clock::duration wait)
      : statement(statement), wake(executor, wait) {}

  Statement statement;
  // Runs out at the pool wait limit, and for a read then on the wire again at
  // the answer limit from its send; cancelled when the answer is in.
  asio::steady_timer wake;
  bool sent = false;
  bool answered = false;
  Clock::time_point sentAt;
  PipelinedAnswer answer;
};

// Results of a group, in order: [prepare, end,] statement, end, sync point.
enum class ReadPipeline::Stage { Prepare, PrepareEnd, Statement, StatementEnd, Sync };

// One statement on the wire and what its results have said so far.
struct ReadPipeline::Group {
  Request* request;  // nullptr for a DEALLOCATE nobody waits for
  Stage stage;
  std::string_view sql;
  Result prepareError;
  Result result;
  bool endsGroup = true;
  bool skipped = false;  // the server skipped it after an earlier failure
  // Lookups by key answered together by one statement of their shared form;
  // `request` is then nullptr.
  std::vector<Request*> keyed{};
  std::string statementName{};  // the server-side name it runs under; empty when unnamed
};

// One connection of the reader and the statements it still owes results for.
struct ReadPipeline::Link {
  Link(std::unique_ptr<Connection> open, std::uint64_t number)
      : connection(std::move(open)), id(number) {}

  std::unique_ptr<Connection> connection;  // null once broken or closed
  std::uint64_t id;
  std::deque<Group> inFlight;
  std::vector<std::string> outdated;  // statement names to deallocate on the next send
  bool writing = false;
  bool receiving = false;
};

ReadPipeline::ReadPipeline(asio::any_io_executor executor, ConnectionSettings settings,
                           std::size_t maxInFlight)
    : executor_(std::move(executor)), settings_(std::move(settings)), maxInFlight_(maxInFlight) {}

std::size_t ReadPipeline::InFlight() const { return link_ ? link_->inFlight.size() : 0; }

asio::awaitable<PipelinedAnswer> ReadPipeline::Execute(Statement statement) {
  Request request(executor_, statement, settings_.limits.poolWait);
  if (closed_) {
    Answer(request, nullptr, std::string(kShutdownText));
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

// A read's timer ran out. Queued, it waited the pool wait limit; on the wire,
// it has the answer limit from its send instead, and the timer is moved only
// for one that went out after its pool wait began.
void ReadPipeline::WaitRanOut(Request& request) {
  const auto answerBy = request.sentAt + settings_.limits.Answer();
  if (request.sent && Clock::now() < answerBy) {
    request.wake.expires_at(answerBy);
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
    std::erase(skipped_, &request);
    Answer(request, nullptr,
           fmt::format("timed out after {} ms waiting for a database connection",
                       settings_.limits.poolWait.count()));
    return;
  }
  // The server stopped answering: whatever else is on the wire waits in vain too.
  const std::string text =
      fmt::format("no answer from the database within {} ms", settings_.limits.Answer().count());
  if (link_) {
    const std::shared_ptr<Link> stuck = link_;
    Break(stuck, text);
  }
  if (!request.answered) Answer(request, nullptr, text);
}

void ReadPipeline::Answer(Request& request, Result result, std::string lost) {
  request.answer.result = std::move(result);
  request.answer.lost = std::move(lost);
  if (request.sent) request.answer.roundTrip = Clock::now() - request.sentAt;
  request.answered = true;
  request.wake.cancel();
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
  const std::shared_ptr<Link> link = link_;
  // One batch on the wire at a time: reads that arrive meanwhile gather
  // behind it and go out together once its last answer is in, so that under
  // load the server wakes, and answers, once per batch rather than per read.
  if (!link->inFlight.empty() && !behindBatch) return;
  link->connection->StopWatching();
  // Questioned after a rest, as the pool does before lending, in case the
  // watch missed the server going.
  if (link->inFlight.empty() && !link->connection->Idle()) {
    Break(link, link->connection->ErrorText());  // the reads go out on a fresh one
    return;
  }
  if (!SendQueued(*link)) {
    Break(link, link->connection->ErrorText());
    return;
  }
  const int pending = link->connection->FlushSome();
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
bool ReadPipeline::SendQueued(Link& link) {
  Connection& connection = *link.connection;
  for (const std::string& name : link.outdated) {
    const std::string text = "DEALLOCATE " + name;
    std::string unnamed;
    bool prepares = false;
    link.inFlight.push_back({nullptr, Stage::Statement, {}, nullptr, nullptr});
    if (!connection.SendGroup(Statement{text, {}, true}, &unnamed, &prepares)) return false;
  }
  link.outdated.clear();
  while (!queue_.empty() && link.inFlight.size() < maxInFlight_) {
    std::vector<Request*> keyed = TakeKeyed();
    if (!keyed.empty()) {
      if (!SendKeyed(link, std::move(keyed))) return false;
      continue;
    }
    Request& request = *queue_.front();
    queue_.pop_front();
    request.sent = true;
    request.sentAt = Clock::now();
    request.answer.link = link.id;
    if (!SendStatement(link, {&request, Stage::Statement, request.statement.sql, nullptr, nullptr},
                       request.statement)) {
      return false;
    }
  }
  return true;
}

// Puts one statement on the wire for `group`, ending the sync group when
// nothing more goes out with it. In flight before it is sent, so that a
// failed send answers it.
bool ReadPipeline::SendStatement(Link& link, Group group, const Statement& statement) {
  link.inFlight.push_back(std::move(group));
  Group& sent = link.inFlight.back();
  sent.endsGroup = queue_.empty() || link.inFlight.size() >= maxInFlight_;
  bool prepares = false;
  if (!link.connection->SendGroup(statement, &sent.statementName, &prepares, sent.endsGroup)) {
    return false;
  }
  if (prepares) sent.stage = Stage::Prepare;
  return true;
}

// The lookup by key at the head of the queue and the other queued lookups on
// its table, taken off the queue, when there are two or more; else none.
std::vector<ReadPipeline::Request*> ReadPipeline::TakeKeyed() {
  const KeyedRead* form = queue_.front()->statement.keyed;
  const auto sameForm = [form](const Request* request) { return request->statement.keyed == form; };
  if (form == nullptr || std::count_if(queue_.begin(), queue_.end(), sameForm) < 2) return {};
  std::vector<Request*> taken;
  for (auto it = queue_.begin(); it != queue_.end() && taken.size() < kMaxKeysPerLookup;) {
    if (sameForm(*it)) {
      taken.push_back(*it);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// Sends lookups by key as one statement of their shared form, all the keys
// in its one array parameter.
bool ReadPipeline::SendKeyed(Link& link, std::vector<Request*> lookups) {
  std::string keys = "{";
  for (const Request* request : lookups) {
    keys += request->statement.params[0];
    keys += ',';
  }
  keys.back() = '}';
  const char* const value = keys.c_str();
  const Statement statement{lookups.front()->statement.keyed->sql, {&value, 1}};
  const Clock::time_point now = Clock::now();
  for (Request* request : lookups) {
    request->sent = true;
    request->sentAt = now;
    request->answer.link = link.id;
  }
  Group group{nullptr, Stage::Statement, statement.sql, nullptr, nullptr};
  group.keyed = std::move(lookups);
  if (!SendStatement(link, std::move(group), statement)) return false;
  ++keyedSent_;
  return true;
}

// Gives each lookup of a shared statement a result of its own holding its
// row, or no row. A statement the server skipped goes again as it was; one
// that failed goes again as single lookups, so that each reports only what
// its own statement meets.
void ReadPipeline::AnswerKeyed(Link& link, Group& done) {
  const Result result = done.prepareError ? std::move(done.prepareError) : std::move(done.result);
  const KeyedRead& form = *done.keyed.front()->statement.keyed;
  const int keyColumn = done.skipped || !result || PQresultStatus(result.get()) != PGRES_TUPLES_OK
                            ? -1
                            : PQfnumber(result.get(), form.keyColumn.c_str());
  if (keyColumn < 0) {
    if (!done.skipped) Forget(done.sql, done.statementName, link.id, false);
    for (Request* request : done.keyed) {
      request->sent = false;
      if (!done.skipped) request->statement.keyed = nullptr;
      skipped_.push_back(request);
    }
    return;
  }
  const std::unordered_map<std::string_view, int> rows = RowsByKey(result.get(), keyColumn);
  for (Request* request : done.keyed) {
    const auto found = rows.find(request->statement.params[0]);
    Result own = CopyRow(result.get(), found == rows.end() ? -1 : found->second);
    const bool copied = own != nullptr;
    Answer(*request, std::move(own), copied ? std::string() : std::string(kCopyText));
  }
}

void ReadPipeline::StartOpen() {
  if (opening_) return;
  opening_ = true;
  asio::co_spawn(executor_, OpenLink(shared_from_this()), asio::detached);
}

asio::awaitable<void> ReadPipeline::OpenLink(std::shared_ptr<ReadPipeline> /*self*/) {
  OpenError error;
  std::unique_ptr<Connection> connection = co_await Connection::Open(executor_, settings_, &error);
  opening_ = false;
  if (closed_) co_return;
  if (!connection) {
    FailQueued(error.text);
    co_return;
  }
  link_ = std::make_shared<Link>(std::move(connection), ++links_);
  Flush();
}

// Reads while anything is on the wire; when nothing is, the connection is
// watched as a resting pooled one is, so that the server's farewell is seen
// before the next read goes out on it.
asio::awaitable<void> ReadPipeline::Receive(std::shared_ptr<ReadPipeline> /*self*/,
                                            std::shared_ptr<Link> link) {
  while (link->connection && !link->inFlight.empty()) {
    Connection& connection = *link->connection;
    if (!connection.Busy()) {
      Result result = connection.TakeResult();
      Deliver(link, std::move(result));
      continue;
    }
    boost::system::error_code ec;
    co_await connection.Socket().async_wait(stream_descriptor::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (!link->connection) break;  // broken or closed meanwhile
    if (ec || !link->connection->ConsumeInput()) Break(link, link->connection->ErrorText());
  }
  link->receiving = false;
  if (link->connection && link->inFlight.empty()) link->connection->WatchWhileIdle();
}

asio::awaitable<void> ReadPipeline::WriteOut(std::shared_ptr<ReadPipeline> /*self*/,
                                             std::shared_ptr<Link> link) {
  while (link->connection) {
    boost::system::error_code ec;
    co_await link->connection->Socket().async_wait(stream_descriptor::wait_write,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!link->connection) break;
    const int pending = ec ? -1 : link->connection->FlushSome();
    if (pending < 0) Break(link, link->connection->ErrorText());
    if (pending <= 0) break;
  }
  link->writing = false;
}

// Files one result with the oldest group on the wire; its sync point answers
// the caller. Anything out of order means the connection cannot be trusted.
void ReadPipeline::Deliver(const std::shared_ptr<Link>& link, Result result) {
  Group& group = link->inFlight.front();
  const bool isEnd = result == nullptr;
  bool inOrder = true;
  switch (group.stage) {
    case Stage::Prepare:
      inOrder = !isEnd;
      if (inOrder && PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        link->connection->ForgetNamed(group.sql, group.statementName);
        if (PQresultStatus(result.get()) == PGRES_PIPELINE_ABORTED) {
          group.skipped = true;
        } else {
          group.prepareError = std::move(result);
        }
      }
      break;
    case Stage::PrepareEnd:
    case Stage::StatementEnd:
      inOrder = isEnd;
      break;
    case Stage::Statement:
      inOrder = !isEnd;
      // Skipped after an earlier read failed; after its own failed prepare it
      // is answered with that failure instead.
      if (inOrder && !group.prepareError &&
          PQresultStatus(result.get()) == PGRES_PIPELINE_ABORTED) {
        group.skipped = true;
      }
      group.result = std::move(result);
      break;
    case Stage::Sync:
      inOrder = !isEnd && PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC;
      break;
  }
  if (!inOrder) {
    Break(link, std::string(kOrderText));
    return;
  }
  const bool groupEnds = group.stage == Stage::Sync;
  if (!groupEnds && (group.stage != Stage::StatementEnd || group.endsGroup)) {
    group.stage = static_cast<Stage>(static_cast<int>(group.stage) + 1);
    return;
  }
  Group done = std::move(group);
  link->inFlight.pop_front();
  if (!done.keyed.empty()) {
    AnswerKeyed(*link, done);
  } else if (done.request != nullptr && done.skipped) {
    done.request->sent = false;
    skipped_.push_back(done.request);
  } else if (done.request != nullptr) {
    done.request->answer.statementName = std::move(done.statementName);
    // A statement that failed to prepare reports that failure, not the abort that followed.
    Answer(*done.request, done.prepareError ? std::move(done.prepareError) : std::move(done.result),
           {});
  }
  if (groupEnds) Requeue();
  if (!queue_.empty() && link->inFlight.empty()) ScheduleFlush();
}

// Fails the statements on the wire with the connection's error and drops the
// connection; reads still queued go out on a fresh one.
void ReadPipeline::Break(const std::shared_ptr<Link>& link, const std::string& text) {
  if (!link->connection) return;
  std::deque<Group> lost = std::move(link->inFlight);
  link->inFlight.clear();
  link->connection.reset();  // cancels the socket's waits; libpq closes the socket
  if (link_ == link) link_.reset();
  Requeue();  // skipped reads never ran: they go out on the next connection
  for (Group& group : lost) {
    if (group.request != nullptr) Answer(*group.request, nullptr, text);
    for (Request* request : group.keyed) Answer(*request, nullptr, text);
  }
  if (!queue_.empty()) ScheduleFlush();
}

// Skipped reads go first, in their order, so each is still answered in turn.
void ReadPipeline::Requeue() {
  queue_.insert(queue_.begin(), skipped_.begin(), skipped_.end());
  skipped_.clear();
}

void ReadPipeline::FailQueued(const std::string& text) {
  const std::deque<Request*> waiting = std::move(queue_);
  queue_.clear();
  for (Request* request : waiting) Answer(*request, nullptr, text);
}

void ReadPipeline::Forget(std::string_view sql, const std::string& name, std::uint64_t link,
                          bool everything) {
  if (!link_ || link_->id != link) return;  // that connection is gone, and its names with it
  if (everything) {
    link_->connection->ForgetAll();
  } else if (!name.empty() && link_->connection->ForgetNamed(sql, name)) {
    link_->outdated.push_back(name);
  }
}

void ReadPipeline::Close() {
  closed_ = true;
  if (link_) {
    const std::shared_ptr<Link> link = link_;
    Break(link, std::string(kShutdownText));
  }
  FailQueued(std::string(kShutdownText));  // skipped reads too, requeued by Break
}

}  // namespace store
