#include "store/sqlstate.hpp"

#include "store/pg/pg_connection.hpp"

namespace store {

std::string_view SqlState(const PGresult* result) {
  if (result == nullptr) return {};
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return code == nullptr ? std::string_view() : std::string_view(code);
}

bool IsLockTimeoutState(std::string_view sqlState) { return sqlState == "55P03"; }

bool IsOutageState(std::string_view sqlState) {
  // 08 connection exception, 53 insufficient resources, 57 operator
  // intervention (statement_timeout, shutdown); a lock time-out;
  // 25006 a read-only transaction, as a primary shows while it restarts
  // during a failover; 40001 and 40P01 a serialization failure and a deadlock,
  // after which the server has rolled the transaction back.
  return sqlState.starts_with("08") || sqlState.starts_with("53") || sqlState.starts_with("57") ||
         IsLockTimeoutState(sqlState) || sqlState == "25006" || sqlState == "40001" ||
         sqlState == "40P01";
}

bool IsStaleStatementState(std::string_view sqlState) {
  // 0A000 "cached plan must not change result type", 26000 "prepared
  // statement does not exist".
  return sqlState == "0A000" || sqlState == "26000";
}

bool IsMissingStatementState(std::string_view sqlState) { return sqlState == "26000"; }

namespace {

failure::Kind KindOf(const PGresult* result, std::string_view sqlState) {
  if (result == nullptr || IsOutageState(sqlState)) return failure::Kind::Unavailable;
  if (sqlState == "23505") return failure::Kind::Conflict;  // unique_violation
  return failure::Kind::Fault;
}

}  // namespace

failure::Failure ResultError(const PGresult* result) {
  const std::string_view sqlState = SqlState(result);
  return failure::Failure{KindOf(result, sqlState), ResultErrorText(result), std::string(sqlState)};
}

failure::Failure AsLookupFailure(failure::Failure failure) {
  if (failure.sqlState.starts_with("22")) failure.kind = failure::Kind::BadKey;
  return failure;
}

}  // namespace store
