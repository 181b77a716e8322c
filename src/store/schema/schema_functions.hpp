#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace store {

// A function of the schema that indexes and queries call, made by the
// migration before any table.
struct SchemaFunction {
  std::string_view signature;   // as to_regprocedure reads it: name(argument types)
  std::string_view definition;  // the CREATE FUNCTION statement
};

// Texts shorter than this many bytes are their own search key (see search_key below).
inline constexpr std::size_t kWholeSearchKeyBytes = 64;

// search_key(text): what the indexes hold of a client's text, of bounded size
// whatever the text's length (a btree entry holds about 2700 bytes at most): a
// text shorter than kWholeSearchKeyBytes bytes is its own key; a longer one
// its first 32 characters and its md5, at least kWholeSearchKeyBytes bytes, so
// that no short text's key is ever a long text's. Equal keys mean equal texts
// for a short text; for a long one the text itself is compared as well.
//
// rfc3339_instant(text): the Unix seconds (numeric, to the nanosecond) of a
// text that is an RFC 3339 instant by the grammar wallclock::ParseRfc3339
// takes, NULL for any other text. Immutable, so an index can hold it; it
// reads the text itself, since a cast to timestamptz depends on the session's
// settings and takes texts such as 'now'.
//
// search_key is an SQL expression the planner inlines; rfc3339_instant a
// single PL/pgSQL expression, which the search indexes hold, so that no search
// evaluates it row by row (schema_functions.cpp says why).
//
// An index's function is never replaced under it: a function whose body
// changes gets a new name (rfc3339_instant replaces rfc3339_seconds, whose
// PL/pgSQL statements cost each row it was called on about 20 µs, and which
// searches called row by row where no index held it).
extern const std::array<SchemaFunction, 2> kSchemaFunctions;

}  // namespace store
