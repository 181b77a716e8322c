#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "failure/expected.hpp"

// Telling apart what a failed statement means for the caller.
namespace store {

// 22003, numeric_value_out_of_range: a number past its column's type.
inline constexpr std::string_view kOutOfRangeState = "22003";

// The five-character SQLSTATE of a failed result; empty when there is none.
std::string_view SqlState(const PGresult* result);

// Connection trouble, a server short of resources or shutting down, or a
// time-out: the same request may well succeed a moment later.
bool IsOutageState(std::string_view sqlState);

// The statement waited for a lock past the lock time-out (55P03).
bool IsLockTimeoutState(std::string_view sqlState);

// The server no longer accepts a prepared statement as it was prepared
// (its result columns changed, or it was dropped): preparing it again cures it.
bool IsStaleStatementState(std::string_view sqlState);
// Of those, the one that says the server no longer has the statement at all:
// it has most likely dropped every statement of the session (DISCARD ALL).
bool IsMissingStatementState(std::string_view sqlState);

// The failure of a failed result; a missing result is a lost connection.
failure::Failure ResultError(const PGresult* result);

// The same failure met by a lookup: a key the database cannot compare with a
// stored one (SQLSTATE class 22, data exception) names no record.
failure::Failure AsLookupFailure(failure::Failure failure);

}  // namespace store
