#include "store/pg/pg_connection.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "runtime/deadline.hpp"
#include "store/pg/resolve.hpp"

namespace store {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

std::string TrimmedMessage(const char* text) {
  std::string message = text == nullptr ? "" : text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// The settings as libpq takes them, with the server's time-outs added to
// `options`: a lock or statement that outlasts them fails on the server.
// A transaction pooler would refuse the connection over `options`, or drop
// them unseen, so without session state they stay out.
Keywords WithServerLimits(const ConnectionSettings& settings) {
  Keywords values = settings.values;
  if (!settings.preparedStatements) return values;
  const std::string limits =
      fmt::format("-c lock_timeout={} -c statement_timeout={}", settings.limits.lockWait.count(),
                  settings.limits.statement.count());
  auto options =
      std::ranges::find_if(values, [](const auto& entry) { return entry.first == "options"; });
  if (options == values.end()) {
    values.emplace_back("options", limits);
  } else {
    options->second += options->second.empty() ? limits : " " + limits;
  }
  return values;
}

// A descriptor of the loop's own for libpq's socket, which the loop may watch
// and close whenever it likes. libpq closes its socket as soon as it sees the
// connection fail, and the number may then go at once to a new socket of this
// process; had the loop watched libpq's number, forgetting it later would take
// that new socket out of the loop's epoll set, and its reads would never come.
// The duplicate keeps the number, and the socket, until the loop lets it go.
// Nullopt, with errno set, when the process is out of descriptors.
std::optional<stream_descriptor> WatchOf(const asio::any_io_executor& executor, int socket) {
  const int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return std::nullopt;
  return stream_descriptor(executor, duplicate);
}

std::string DuplicateFailure() {
  return "cannot watch the database socket: " + std::generic_category().message(errno);
}

}  // namespace

bool ResultOk(const PGresult* result) {
  if (result == nullptr) return false;
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY ||
         status == PGRES_PIPELINE_SYNC;
}

failure::Failure ConnectionError(std::string text) {
  return failure::Failure{failure::Kind::Unavailable, std::move(text)};
}

failure::Failure UnknownOutcomeError(std::string_view text) {
  return failure::Failure{
      failure::Kind::OutcomeUnknown,
      "outcome unknown, no answer to a write that was sent: " + std::string(text)};
}

std::string ResultErrorText(const PGresult* result) {
  if (result == nullptr) return "connection lost";
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (severity == nullptr || message == nullptr || code == nullptr) {
    return TrimmedMessage(PQresultErrorMessage(result));
  }
  return std::string(severity) + ": " + message + " (SQLSTATE " + code + ")";
}

asio::awaitable<failure::Expected<std::unique_ptr<Connection>>> Connection::Open(
    asio::any_io_executor executor, const ConnectionSettings& settings) {
  std::string lookupError;
  const std::optional<Keywords> resolved =
      co_await WithHostAddresses(executor, WithServerLimits(settings), &lookupError);
  if (!resolved) {
    co_return ConnectionError(std::move(lookupError));
  }
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : *resolved) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
    // Refused before any attempt to reach the server: the settings are at fault.
    failure::Failure refused =
        failure::Fault(conn == nullptr ? "out of memory" : TrimmedMessage(PQerrorMessage(conn)));
    PQfinish(conn);
    co_return refused;
  }
  // libpq leaves the time-out of a non-blocking connect to its caller.
  std::optional<stream_descriptor> waiting;
  const runtime::Deadline deadline(executor, settings.limits.connect, [&waiting] {
    if (waiting) waiting->cancel();
  });
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    bool waited = false;
    if (poll != PGRES_POLLING_FAILED) {
      // A descriptor of its own for each wait: while connecting, libpq may
      // close one socket and open another for the next address.
      waiting = WatchOf(executor, PQsocket(conn));
      if (!waiting) {
        PQfinish(conn);
        co_return ConnectionError(DuplicateFailure());
      }
      boost::system::error_code ec;
      co_await waiting->async_wait(poll == PGRES_POLLING_READING ? stream_descriptor::wait_read
                                                                 : stream_descriptor::wait_write,
                                   asio::redirect_error(asio::use_awaitable, ec));
      waiting.reset();
      waited = !ec && !deadline.Expired();
    }
    if (waited) poll = PQconnectPoll(conn);
    if (!waited || poll == PGRES_POLLING_FAILED) {
      failure::Failure failed = ConnectionError(
          deadline.Expired() ? fmt::format("timed out after {} ms connecting to the database",
                                           settings.limits.connect.count())
                             : TrimmedMessage(PQerrorMessage(conn)));
      PQfinish(conn);
      co_return failed;
    }
  }
  if (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1) {
    failure::Failure failed = ConnectionError(TrimmedMessage(PQerrorMessage(conn)));
    PQfinish(conn);
    co_return failed;
  }
  std::optional<stream_descriptor> socket = WatchOf(executor, PQsocket(conn));
  if (!socket) {
    PQfinish(conn);
    co_return ConnectionError(DuplicateFailure());
  }
  co_return std::unique_ptr<Connection>(
      new Connection(conn, std::move(*socket), settings.limits, settings.preparedStatements));
}

Connection::Connection(PGconn* conn, stream_descriptor socket, TimeLimits limits, bool prepares)
    : conn_(conn), socket_(std::move(socket)), limits_(limits), prepares_(prepares) {}

Connection::~Connection() {
  *self_ = nullptr;
  boost::system::error_code ignored;
  socket_.close(ignored);  // the loop's duplicate; libpq closes its own
  PQfinish(conn_);
}

CancelRequest Connection::Retire() {
  Abandon();
  return CancelRequest(PQgetCancel(conn_));
}

void Connection::WatchWhileIdle() {
  const std::uint64_t watch = ++watchCount_;
  watch_ = watch;
  socket_.async_wait(
      stream_descriptor::wait_read, [self = self_, watch](boost::system::error_code ec) {
        Connection* connection = *self;
        if (ec || connection == nullptr || connection->watch_ != watch) return;
        // Nothing is due on a resting connection: this is a notice or a
        // farewell, and after a farewell the next read meets the end.
        if (PQconsumeInput(connection->conn_) == 0 || PQconsumeInput(connection->conn_) == 0) {
          connection->failed_ = true;
          return;
        }
        connection->WatchWhileIdle();
      });
}

// Only the watch ends: its wait stays pending and, when it completes, sees
// that it is stale. Cancelling would end every wait on the socket, a wait for
// room to write the rest of a batch among them.
void Connection::StopWatching() { watch_ = 0; }

std::string Connection::ErrorText() const {
  if (timedOut_) {
    return fmt::format("no answer from the database within {} ms", limits_.Answer().count());
  }
  return TrimmedMessage(PQerrorMessage(conn_));
}

std::optional<std::string> Connection::ForgetStale(std::string_view sql, bool lostAll) {
  if (lostAll) {
    prepared_.clear();
    return std::nullopt;
  }
  const auto known = prepared_.find(sql);
  if (known == prepared_.end()) return std::nullopt;
  std::string name = known->second;
  prepared_.erase(known);
  return name;
}

asio::awaitable<void> Connection::Deallocate(const std::string& name) {
  const std::string text = "DEALLOCATE " + name;
  const Statement deallocate{text, {}, true};
  co_await ExecuteBatch(std::span(&deallocate, 1));
}

bool Connection::Broken() const { return failed_ || PQstatus(conn_) != CONNECTION_OK; }

bool Connection::ProbeIdle() {
  // A connection that has rested a while is asked whether the server is still
  // there; one in steady use has just shown that it is, and is spared the reads.
  if (!failed_ && std::chrono::steady_clock::now() - lastUsed_ > kRestBeforeCheck) {
    // A server that shut down sends its farewell and then closes: the second
    // read is the one that meets the end of the stream.
    if (PQconsumeInput(conn_) == 0 || PQconsumeInput(conn_) == 0) failed_ = true;
  }
  return !Broken() && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::InTransaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

asio::awaitable<bool> Connection::WaitReadable() {
  boost::system::error_code ec;
  co_await socket_.async_wait(stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> Connection::Flush() {
  for (;;) {
    const int pending = PQflush(conn_);
    if (pending == 0) co_return true;
    if (pending < 0) break;
    boost::system::error_code ec;
    co_await socket_.async_wait(stream_descriptor::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  failed_ = true;
  co_return false;
}

asio::awaitable<Result> Connection::NextResult() {
  // Once failed (or timed out) there is nothing more to read, nor a deadline to stop a wait.
  if (failed_) co_return nullptr;
  while (PQisBusy(conn_) == 1) {
    const bool readable = co_await WaitReadable();
    if (!readable || PQconsumeInput(conn_) == 0) {
      failed_ = true;
      co_return nullptr;
    }
  }
  Result result(PQgetResult(conn_));
  co_return result;
}

// Queues a statement: prepared once per connection, then run by name, so the
// server parses and plans each statement text only once. Without prepared
// statements each goes out unnamed, parsed and planned on every run. A new
// name waits in pendingNames_ until its prepare is known to have succeeded.
bool Connection::Send(const Statement& statement, bool* prepared, std::string* name) {
  const std::string_view sql = statement.sql;
  const int count = static_cast<int>(statement.params.size());
  const char* const* values = statement.params.data();
  if (statement.oneOff || !prepares_) {
    *prepared = false;
    const std::string text(sql);
    return PQsendQueryParams(conn_, text.c_str(), count, nullptr, values, nullptr, nullptr, 0) == 1;
  }

  auto known = prepared_.find(sql);
  *prepared = known == prepared_.end();
  if (*prepared) {
    std::string fresh = "s" + std::to_string(++statementCounter_);
    const std::string text(sql);
    if (PQsendPrepare(conn_, fresh.c_str(), text.c_str(), count, nullptr) != 1) return false;
    pendingNames_.emplace_back(text, fresh);
    if (name != nullptr) *name = fresh;
    return PQsendQueryPrepared(conn_, fresh.c_str(), count, values, nullptr, nullptr, 0) == 1;
  }
  if (name != nullptr) *name = known->second;
  return PQsendQueryPrepared(conn_, known->second.c_str(), count, values, nullptr, nullptr, 0) == 1;
}

asio::awaitable<std::vector<Result>> Connection::ExecuteBatch(
    std::span<const Statement> statements) {
  // The server times out its own statements; this catches a server that
  // stopped answering at all. Cancelling the socket's waits ends the exchange.
  const runtime::Deadline deadline(socket_.get_executor(), limits_.Answer(), [this] {
    timedOut_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  co_return co_await Exchange(statements);
}

asio::awaitable<std::vector<Result>> Connection::Exchange(std::span<const Statement> statements) {
  std::vector<Result> results;
  std::vector<bool> prepares(statements.size());
  pendingNames_.clear();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    bool prepare = false;
    if (!Send(statements[i], &prepare)) {
      failed_ = true;
      co_return results;
    }
    prepares[i] = prepare;
  }
  if (PQpipelineSync(conn_) != 1) {
    failed_ = true;
    co_return results;
  }
  const bool flushed = co_await Flush();
  if (!flushed) co_return results;
  std::size_t nameIndex = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    Result prepareError;
    if (prepares[i]) {
      Result prepareResult = co_await NextResult();
      co_await NextResult();  // the end of the prepare's results
      if (failed_ || prepareResult == nullptr) co_return results;
      if (PQresultStatus(prepareResult.get()) == PGRES_COMMAND_OK) {
        prepared_.insert(std::move(pendingNames_[nameIndex]));
      } else {
        prepareError = std::move(prepareResult);
      }
      ++nameIndex;
    }
    Result result = co_await NextResult();
    co_await NextResult();  // the end of this statement's results
    if (failed_ || result == nullptr) co_return results;
    // A statement that failed to prepare reports that failure, not the abort that followed.
    results.push_back(prepareError ? std::move(prepareError) : std::move(result));
  }
  lastUsed_ = std::chrono::steady_clock::now();
  Result sync = co_await NextResult();  // the pipeline's sync point
  if (failed_ || sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    failed_ = true;
  }
  co_return results;
}

asio::awaitable<Result> Connection::Execute(std::string_view sql, ParamValues params) {
  const Statement statement{sql, params};
  std::vector<Result> results = co_await ExecuteBatch(std::span(&statement, 1));
  if (results.empty()) co_return nullptr;
  co_return std::move(results.front());
}

}  // namespace store
