/*
 * Opens libpq connections without blocking and runs batches of statements on them from coroutines.
 * Open drives the handshake and switches to pipeline mode; ExecuteBatch then queues statements
 * through Send, ends them with a sync point, flushes, and reads the results back through
 * NextResult. Results are matched to statements by order alone, so a batch must be read to its end
 * before the next one starts. Any fault that could upset that order sets failed_, which is not
 * cleared here and makes Broken report the connection as unusable.
 */
#include "store/pg_connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace store {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

std::string TrimmedMessage(const char* text) {
  std::string message = text == nullptr ? "" : text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// Waits on libpq's socket through a descriptor of its own: while connecting,
// libpq may close one socket and open another for the next address.
asio::awaitable<bool> WaitOnSocket(asio::any_io_executor executor, int fd,
                                   stream_descriptor::wait_type what) {
  stream_descriptor descriptor(executor, fd);
  boost::system::error_code ec;
  co_await descriptor.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  // Gives the socket back unclosed; the descriptor's destructor would otherwise close it under
  // libpq.
  descriptor.release();
  co_return !ec;
}

}  // namespace

// An aborted pipeline status is not in the list, so a statement skipped after an earlier error
// counts as failed.
bool ResultOk(const PGresult* result) {
  if (result == nullptr) return false;
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY ||
         status == PGRES_PIPELINE_SYNC;
}

std::string ResultErrorText(const PGresult* result) {
  if (result == nullptr) return "connection lost";
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  // Errors raised by libpq itself, rather than sent by the server, lack these fields; their plain
  // message is used instead.
  if (severity == nullptr || message == nullptr || code == nullptr) {
    return TrimmedMessage(PQresultErrorMessage(result));
  }
  return std::string(severity) + ": " + message + " (SQLSTATE " + code + ")";
}

// Returns nullptr on failure, with the reason in `error`, which must therefore point to an object.
// The flag stored beside the text is true when the attempt failed at its start and false for later
// failures.
asio::awaitable<std::unique_ptr<Connection>> Connection::Open(asio::any_io_executor executor,
                                                              const ConnectionSettings& settings,
                                                              OpenError* error) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : settings.values) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  // libpq has no count to go by: it reads both arrays up to the null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
    *error = {conn == nullptr ? "out of memory" : TrimmedMessage(PQerrorMessage(conn)), true};
    // A connection object that failed still has to be freed; PQfinish accepts a null pointer.
    PQfinish(conn);
    co_return nullptr;
  }
  // libpq asks that a new connection be treated as if the poll had just said "writing", so the
  // first wait is for that.
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    bool waited = false;
    if (poll != PGRES_POLLING_FAILED) {
      waited = co_await WaitOnSocket(executor, PQsocket(conn),
                                     poll == PGRES_POLLING_READING ? stream_descriptor::wait_read
                                                                   : stream_descriptor::wait_write);
    }
    if (waited) poll = PQconnectPoll(conn);
    if (!waited || poll == PGRES_POLLING_FAILED) {
      *error = {TrimmedMessage(PQerrorMessage(conn)), false};
      PQfinish(conn);
      co_return nullptr;
    }
  }
  // Non-blocking mode keeps sends from stalling the event loop. Pipeline mode lets a batch go out
  // without waiting for each result, and the connection stays in it.
  if (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1) {
    *error = {TrimmedMessage(PQerrorMessage(conn)), false};
    PQfinish(conn);
    co_return nullptr;
  }
  // The handshake is over and the socket no longer changes, so one descriptor can serve the
  // connection from here on.
  stream_descriptor socket(executor, PQsocket(conn));
  co_return std::unique_ptr<Connection>(new Connection(conn, std::move(socket)));
}

Connection::Connection(PGconn* conn, stream_descriptor socket)
    : conn_(conn), socket_(std::move(socket)) {}

// The release must come first: PQfinish closes the socket, and socket_ would otherwise close the
// same descriptor number again.
Connection::~Connection() {
  socket_.release();  // libpq owns the descriptor and closes it
  PQfinish(conn_);
}

std::string Connection::ErrorText() const { return TrimmedMessage(PQerrorMessage(conn_)); }

// failed_ covers faults that libpq's own status may not show, such as a failed wait or a missing
// sync point.
bool Connection::Broken() const { return failed_ || PQstatus(conn_) != CONNECTION_OK; }

bool Connection::Idle() {
  // A connection that has rested a while is asked whether the server is still
  // there; one in steady use has just shown that it is, and is spared the reads.
  if (!failed_ && std::chrono::steady_clock::now() - lastUsed_ > kRestBeforeCheck) {
    // A server that shut down sends its farewell and then closes: the second
    // read is the one that meets the end of the stream.
    if (PQconsumeInput(conn_) == 0 || PQconsumeInput(conn_) == 0) failed_ = true;
  }
  // libpq reports the transaction as active while results are outstanding, so a batch read halfway
  // is not idle.
  return !Broken() && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

// A transaction that has failed is still open until it is rolled back, so it counts too.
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
  // Part of the batch may already be with the server, so the connection cannot be used for
  // another.
  failed_ = true;
  co_return false;
}

// Gives nullptr both for the end of a statement's results and for a lost connection; callers check
// failed_ to tell them apart. PQgetResult would block while libpq is busy, hence the loop before
// it.
asio::awaitable<Result> Connection::NextResult() {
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
// server parses and plans each statement text only once.
bool Connection::Send(std::string_view sql, ParamValues params, bool* prepared) {
  const int count = static_cast<int>(params.size());
  const char* const* values = params.data();

  auto known = prepared_.find(sql);
  *prepared = known == prepared_.end();
  if (*prepared) {
    std::string name = "s" + std::to_string(++statementCounter_);
    // The view need not end in a null character, which libpq requires, so the text is copied.
    const std::string text(sql);
    if (PQsendPrepare(conn_, name.c_str(), text.c_str(), count, nullptr) != 1) return false;
    // The name waits here until ExecuteBatch sees that the server accepted the prepare. Until
    // then, the same text later in the batch is prepared again under another name.
    pendingNames_.emplace_back(text, name);
    // Without lengths and formats the parameters are sent as text, with a null pointer for NULL,
    // and the final 0 asks for text results.
    return PQsendQueryPrepared(conn_, name.c_str(), count, values, nullptr, nullptr, 0) == 1;
  }
  return PQsendQueryPrepared(conn_, known->second.c_str(), count, values, nullptr, nullptr, 0) == 1;
}

// Returns one result per statement, in order. Fewer results than statements means that the
// connection failed on the way. After a statement fails, the server skips the rest up to the sync
// point, and those come back as aborted.
asio::awaitable<std::vector<Result>> Connection::ExecuteBatch(
    std::span<const Statement> statements) {
  std::vector<Result> results;
  std::vector<bool> prepares(statements.size());
  pendingNames_.clear();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    bool prepare = false;
    if (!Send(statements[i].sql, statements[i].params, &prepare)) {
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
  // Counts prepares, not statements: if statements 0 and 2 were prepared, they use pending names 0
  // and 1.
  std::size_t nameIndex = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    Result prepareError;
    if (prepares[i]) {
      Result prepareResult = co_await NextResult();
      co_await NextResult();  // the end of the prepare's results
      if (failed_ || prepareResult == nullptr) co_return results;
      if (PQresultStatus(prepareResult.get()) == PGRES_COMMAND_OK) {
        // Only a confirmed name is remembered; after a failed prepare the text is prepared afresh
        // next time.
        prepared_.insert(std::move(pendingNames_[nameIndex]));
      } else {
        prepareError = std::move(prepareResult);
      }
      ++nameIndex;
    }
    // Read even when the prepare failed, because the statement was sent along with it and its
    // result would otherwise be taken for the next one's.
    Result result = co_await NextResult();
    co_await NextResult();  // the end of this statement's results
    if (failed_ || result == nullptr) co_return results;
    // A statement that failed to prepare reports that failure, not the abort that followed.
    results.push_back(prepareError ? std::move(prepareError) : std::move(result));
  }
  // Restarts the rest period after which Idle checks the server again.
  lastUsed_ = std::chrono::steady_clock::now();
  Result sync = co_await NextResult();  // the pipeline's sync point
  // Anything else here means the stream is out of step. The connection is given up, but the
  // results already read are still returned.
  if (failed_ || sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    failed_ = true;
  }
  co_return results;
}

// Runs a batch of one. nullptr means the connection failed before the result arrived; an SQL error
// comes back as a result.
asio::awaitable<Result> Connection::Execute(std::string_view sql, ParamValues params) {
  const Statement statement{sql, params};
  std::vector<Result> results = co_await ExecuteBatch(std::span(&statement, 1));
  if (results.empty()) co_return nullptr;
  co_return std::move(results.front());
}

}  // namespace store
