#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace store {

struct ReadRequest;

// Lookups by key on one table queued for the same batch go out as one
// statement of their KeyedRead form, all the keys in its one array parameter,
// and each caller gets a result holding only its own row.

// The most keys one shared lookup asks for; more go in the next statement.
inline constexpr std::size_t kMaxKeysPerSharedLookup = 256;

// The lookup by key at the head of `queue` and the other queued lookups on
// its table, taken off the queue, when there are two or more; else none.
std::vector<ReadRequest*> TakeSharedLookups(std::deque<ReadRequest*>& queue);

// The shared statement's one parameter: every lookup's key, as a bigint[].
std::string SharedLookupKeys(const std::vector<ReadRequest*>& lookups);

// Answers each lookup with a result of its own holding its row of `shared`,
// or no row. False, answering none, when `shared` has no rows to share out
// (the statement failed).
bool ShareOutRows(const PGresult* shared, const std::vector<ReadRequest*>& lookups);

}  // namespace store
