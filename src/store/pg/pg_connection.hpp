#pragma once

#include <utility>

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "failure/expected.hpp"
#include "store/pg/cancel_request.hpp"
#include "store/pg/time_limits.hpp"

namespace store {

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Keyword/value connection settings, handed to libpq as arrays so that no
// value needs quoting. Empty values are left to libpq's defaults. The limits
// travel along: the server's time-outs go out in libpq's `options`.
struct ConnectionSettings {
  std::vector<std::pair<std::string, std::string>> values;
  TimeLimits limits;
  // Off behind a pooler that hands each transaction to any server connection
  // (PgBouncer's transaction pooling), where nothing may rest on the session:
  // every statement then goes out unnamed, and no `options` are sent (such a
  // pooler refuses or drops them), so the server's time-outs must be set on
  // the role or database instead.
  bool preparedStatements = true;
};

// Parameter values in text form, as libpq takes them; nullptr is SQL NULL.
using ParamValues = std::span<const char* const>;

// The form of a lookup by key that answers many keys in one statement: `sql`
// takes them all as its one parameter, a bigint[], and `keyColumn` names the
// result column that tells their rows apart.
struct KeyedRead {
  std::string sql;
  std::string keyColumn;
};

// One statement of a batch; a one-off statement is sent as it is, unprepared,
// and so planned for its values each time: on the loop's reader such a read is
// a search (RunMode::Search), which it sends one at a time.
struct Statement {
  std::string_view sql;
  ParamValues params;
  bool oneOff = false;
  // Set for a lookup of one key, its first parameter in canonical decimal
  // form, that the loop's reader may answer together with the lookups of its
  // batch on the same table.
  const KeyedRead* keyed = nullptr;
};

// One PostgreSQL connection driven by libpq's asynchronous API on an event
// loop: the loop waits on libpq's socket, so no call here blocks the thread.
class Connection {
 public:
  // Connects. Settings libpq refuses before reaching out fail as a Fault;
  // a server that cannot be reached in time, as Unavailable.
  static boost::asio::awaitable<failure::Expected<std::unique_ptr<Connection>>> Open(
      boost::asio::any_io_executor executor, const ConnectionSettings& settings);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with text parameters. A failure gives a result whose
  // status is an error, or nullptr when the connection itself failed.
  boost::asio::awaitable<Result> Execute(std::string_view sql, ParamValues params);

  // Runs the statements one after another in a single round trip (pipeline
  // mode), each ending at the first that fails; gives one result per statement
  // that ran.
  boost::asio::awaitable<std::vector<Result>> ExecuteBatch(std::span<const Statement> statements);

  // Left with results still to come: the connection is not to be lent again.
  void Abandon() { failed_ = true; }
  // A cancel request for the statement the connection runs now, its caller's
  // alone; the connection is abandoned with it, so that it is never lent again
  // and a late cancel meets no one else's statement.
  CancelRequest Retire();

  // The connection's last error text, when a call above gave nullptr.
  std::string ErrorText() const;
  // Forgets the prepared form of a statement the server no longer takes, so
  // that its next run prepares it afresh. `lostAll`: the server no longer has
  // it (26000), which most likely means it dropped them all (DISCARD ALL), so
  // all are forgotten; otherwise only this one, whose server-side name is
  // given back to deallocate.
  std::optional<std::string> ForgetStale(std::string_view sql, bool lostAll);
  // Drops a forgotten statement's name on the server.
  boost::asio::awaitable<void> Deallocate(const std::string& name);
  // A transaction begun whose BEGIN has not gone out: it goes out with the
  // transaction's first statement, in the same round trip.
  bool BeginPending() const { return beginPending_; }
  void SetBeginPending(bool pending) { beginPending_ = pending; }
  // Who the transaction begun acts for (a user id as text, see
  // store::kActorSetting); empty for no one. Set with the pending BEGIN and
  // sent with it.
  const std::string& BeginActor() const { return beginActor_; }
  void SetBeginActor(std::string actor) { beginActor_ = std::move(actor); }
  bool Broken() const;
  // Reads what a connection that has rested a while was sent meanwhile, which
  // marks it broken when that was the server's farewell; then tells whether
  // it is usable and outside any transaction.
  bool ProbeIdle();
  bool InTransaction() const;
  // False when statements go out unnamed, so none can go stale on the server.
  bool PreparesStatements() const { return prepares_; }

  // While the connection rests in a pool: reads what the server sends as it
  // arrives (a farewell when it shuts down or ends the backend), so that a
  // connection the server has ended is seen to be broken before it is lent,
  // however short its rest. Ended by StopWatching, before it is used again.
  void WatchWhileIdle();
  void StopWatching();

 private:
  // The loop's reader drives the pipeline itself, through this narrow view.
  friend class PipelineWire;

  Connection(PGconn* conn, boost::asio::posix::stream_descriptor socket, TimeLimits limits,
             bool prepares);

  boost::asio::awaitable<bool> Flush();
  boost::asio::awaitable<Result> NextResult();
  boost::asio::awaitable<bool> WaitReadable();
  bool Send(const Statement& statement, bool* prepared, std::string* name = nullptr);
  boost::asio::awaitable<std::vector<Result>> Exchange(std::span<const Statement> statements);

  PGconn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  // Lets a watch's handler that was already due when the watch ended, or
  // when the connection went, see that it is stale.
  std::shared_ptr<Connection*> self_ = std::make_shared<Connection*>(this);
  std::uint64_t watch_ = 0;  // the current watch; 0 when none
  std::uint64_t watchCount_ = 0;
  // Looked up by the text as given, without building a string for it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>
      prepared_;  // statement text -> name
  std::vector<std::pair<std::string, std::string>> pendingNames_;
  static constexpr std::chrono::milliseconds kRestBeforeCheck{500};

  TimeLimits limits_;
  bool prepares_;
  std::uint64_t statementCounter_ = 0;
  std::chrono::steady_clock::time_point lastUsed_ = std::chrono::steady_clock::now();
  bool failed_ = false;
  bool timedOut_ = false;
  bool beginPending_ = false;
  std::string beginActor_;
};

// The text of a failed result: "SEVERITY: message (SQLSTATE xxxxx)".
std::string ResultErrorText(const PGresult* result);
bool ResultOk(const PGresult* result);

// The connection failed or could not be opened before anything was sent.
failure::Failure ConnectionError(std::string text);

// The connection failed after a write went out and before its answer came.
failure::Failure UnknownOutcomeError(std::string_view text);

}  // namespace store
