/*
 * Merges queued lookups of the same KeyedRead form into one statement and splits its result again.
 * TakeSharedLookups picks the requests off the queue, SharedLookupKeys turns that list into the
 * array parameter, and ShareOutRows answers the same list. Rows are matched to callers by key
 * text, so the server may return them in any order.
 */
#include "store/pg/reader/shared_lookup.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "store/pg/reader/read_request.hpp"

namespace store {
namespace {

constexpr std::string_view kCopyText = "out of memory copying a row of a shared lookup";

// The rows of a shared lookup's result by the text of their key.
std::unordered_map<std::string_view, int> RowsByKey(const PGresult* shared, int keyColumn) {
  // The keys are views into `shared`, which must outlive the map; of rows with the same key the
  // first is kept.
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
  // Copies the columns without rows; setting a field of row 0 below then adds that row.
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

std::vector<ReadRequest*> TakeSharedLookups(std::deque<ReadRequest*>& queue) {
  const KeyedRead* form = queue.front()->statement.keyed;
  const auto sameForm = [form](const ReadRequest* request) {
    return request->statement.keyed == form;
  };
  // The queue must not be empty, as its front is read above. With 300 requests of one form, 256
  // are taken and 44 stay queued.
  if (form == nullptr || std::count_if(queue.begin(), queue.end(), sameForm) < 2) return {};
  std::vector<ReadRequest*> taken;
  for (auto it = queue.begin(); it != queue.end() && taken.size() < kMaxKeysPerSharedLookup;) {
    if (sameForm(*it)) {
      taken.push_back(*it);
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::string SharedLookupKeys(const std::vector<ReadRequest*>& lookups) {
  std::string keys = "{";
  for (const ReadRequest* request : lookups) {
    keys += request->statement.params[0];
    keys += ',';
  }
  // Overwrites the last comma: keys 7 and 9 give "{7,9," and then "{7,9}". Needs at least one
  // lookup, or the opening brace is lost.
  keys.back() = '}';
  return keys;
}

bool ShareOutRows(const PGresult* shared, const std::vector<ReadRequest*>& lookups) {
  if (shared == nullptr || PQresultStatus(shared) != PGRES_TUPLES_OK) return false;
  const int keyColumn = PQfnumber(shared, lookups.front()->statement.keyed->keyColumn.c_str());
  if (keyColumn < 0) return false;
  const std::unordered_map<std::string_view, int> rows = RowsByKey(shared, keyColumn);
  for (ReadRequest* request : lookups) {
    const auto found = rows.find(request->statement.params[0]);
    // A key without a row is answered with an empty result, not with an error.
    Result own = CopyRow(shared, found == rows.end() ? -1 : found->second);
    const bool copied = own != nullptr;
    request->Answer(std::move(own), copied ? std::string() : std::string(kCopyText));
  }
  return true;
}

}  // namespace store
