#include "store/failure.hpp"

#include "store/pg_connection.hpp"

namespace store {

std::string_view SqlState(const PGresult* result) {
  if (result == nullptr) return {};
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return code == nullptr ? std::string_view() : std::string_view(code);
}

bool IsOutageState(std::string_view sqlState) {
  // 08 connection exception, 53 insufficient resources, 57 operator
  // intervention (statement_timeout, shutdown); 55P03 is lock_timeout.
  return sqlState.starts_with("08") || sqlState.starts_with("53") || sqlState.starts_with("57") ||
         sqlState == "55P03";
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
  error.unavailable = result == nullptr || IsOutageState(error.sqlState);
  return error;
}

StoreError ConnectionError(std::string text) {
  StoreError error{std::move(text)};
  error.unavailable = true;
  return error;
}

}  // namespace store
