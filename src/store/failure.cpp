#include "store/failure.hpp"

#include <fmt/format.h>

#include "store/pg_connection.hpp"

namespace store {

std::string_view SqlState(const PGresult* result) {
  if (result == nullptr) return {};
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return code == nullptr ? std::string_view() : std::string_view(code);
}

bool IsOutageState(std::string_view sqlState) {
  // 08 connection exception, 53 insufficient resources, 57 operator
  // intervention (statement_timeout, shutdown); 55P03 is lock_timeout;
  // 25006 a read-only transaction, as a primary shows while it restarts
  // during a failover; 40001 and 40P01 a serialization failure and a deadlock,
  // after which the server has rolled the transaction back.
  return sqlState.starts_with("08") || sqlState.starts_with("53") || sqlState.starts_with("57") ||
         sqlState == "55P03" || sqlState == "25006" || sqlState == "40001" || sqlState == "40P01";
}

bool IsStaleStatementState(std::string_view sqlState) {
  // 0A000 "cached plan must not change result type", 26000 "prepared
  // statement does not exist".
  return sqlState == "0A000" || sqlState == "26000";
}

bool IsMissingStatementState(std::string_view sqlState) { return sqlState == "26000"; }

StoreError ResultError(const PGresult* result) {
  StoreError error{ResultErrorText(result)};
  error.sqlState = SqlState(result);
  if (result == nullptr || IsOutageState(error.sqlState)) error.kind = Failure::Unavailable;
  return error;
}

StoreError ConnectionError(std::string text) {
  return StoreError{std::move(text), Failure::Unavailable};
}

StoreError UnreadableValue(std::string_view table, std::uint64_t key, std::string_view column,
                           std::string_view value) {
  return StoreError{fmt::format("table {}, row id={}: column {} holds {}, which no record can hold",
                                table, key, column, value)};
}

StoreError UnknownOutcomeError(std::string_view text) {
  return StoreError{"outcome unknown, no answer to a write that was sent: " + std::string(text),
                    Failure::OutcomeUnknown};
}

}  // namespace store
