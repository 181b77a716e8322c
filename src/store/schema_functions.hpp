#pragma once

#include <array>
#include <string_view>

namespace store {

// A function of the schema that indexes and queries call, made by the
// migration before any table.
struct SchemaFunction {
  std::string_view signature;   // as to_regprocedure reads it: name(argument types)
  std::string_view definition;  // the CREATE FUNCTION statement
};

// rfc3339_seconds(text), the one function: the Unix seconds (numeric, to the nanosecond) of a
// text that is an RFC 3339 instant by the grammar wallclock::ParseRfc3339
// takes, NULL for any other text. Immutable, so an index can hold it; it
// parses the text itself, since a cast to timestamptz depends on the session's
// settings and takes texts such as 'now'.
extern const std::array<SchemaFunction, 1> kSchemaFunctions;

}  // namespace store
