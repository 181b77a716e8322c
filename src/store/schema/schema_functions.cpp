#include "store/schema/schema_functions.hpp"

namespace store {

// search_key: the 64 is kWholeSearchKeyBytes (a test holds them to each other).
//
// rfc3339_instant: one expression, evaluated when a row is written or an
// index built. Every search index holds the instant, so a search compares the
// stored values and calls it on no row. Not an SQL function, which the
// planner would inline into every search it plans (each is planned for its
// values, store::RunMode::Search): inlined, this expression cost about 0.5 ms
// of planning each time a search names it, while as PL/pgSQL it costs about
// 4 µs a row against 3.3 µs inlined (bench/README.md). COST 100, about that in
// the planner's units, so that no plan takes it row by row where an index
// holds it.
//
// The pattern is the whole grammar, calendar included: any month's days 01 to
// 28; 29 and 30 but in February; 31 in the months that have it; and 02-29 in
// leap years (a year whose last two digits are a multiple of 4 other than 00,
// or a century divisible by 400, 0000 among them). So the casts only ever see
// digits, and make_date only real dates. The year is shifted by 400 (the
// Gregorian calendar repeats every 146097 days), which covers the year 0000
// the grammar allows and make_date does not. Fractions past nine digits are
// dropped, as the service's own parser does.
const std::array<SchemaFunction, 2> kSchemaFunctions{{
    {"search_key(text)",
     R"sql(CREATE FUNCTION search_key(value text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN octet_length(value) < 64 THEN value ELSE left(value, 32) || md5(value) END)sql"},
    {"rfc3339_instant(text)",
     R"sql(CREATE FUNCTION rfc3339_instant(stamp text) RETURNS numeric
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 100 AS $fn$
BEGIN
  RETURN CASE WHEN stamp ~ '^([0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|1[0-9]|2[0-8])|[0-9]{4}-(0[13-9]|1[0-2])-(29|30)|[0-9]{4}-(0[13578]|1[02])-31|([0-9]{2}(0[48]|[2468][048]|[13579][26])|(0[048]|[2468][048]|[13579][26])00)-02-29)T([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](\.[0-9]+)?(Z|[+-]([01][0-9]|2[0-3]):[0-5][0-9])$'
  THEN ((make_date(substr(stamp, 1, 4)::int + 400, substr(stamp, 6, 2)::int,
                   substr(stamp, 9, 2)::int) - DATE '1970-01-01' - 146097)::bigint * 86400
        + substr(stamp, 12, 2)::int * 3600 + substr(stamp, 15, 2)::int * 60
        + substr(stamp, 18, 2)::int
        - CASE WHEN right(stamp, 1) = 'Z' THEN 0
               WHEN substr(stamp, length(stamp) - 5, 1) = '+'
               THEN substr(stamp, length(stamp) - 4, 2)::int * 3600 + right(stamp, 2)::int * 60
               ELSE -substr(stamp, length(stamp) - 4, 2)::int * 3600 - right(stamp, 2)::int * 60
          END)::numeric
       + coalesce(('0' || substring(stamp FROM '\.[0-9]{1,9}'))::numeric, 0)
  END;
END
$fn$)sql"},
}};

}  // namespace store
