#include "store/schema_functions.hpp"

namespace store {

// search_key: the 64 is kWholeSearchKeyBytes (a test holds them to each other).
//
// rfc3339_instant: one expression, as the planner inlines only a single
// expression. Each WHEN is reached only when those before it failed, so no
// text that missed the pattern reaches a cast. The days since 1970-01-01 come
// from make_date on the year shifted by 400 (the Gregorian calendar repeats
// every 146097 days), which also covers the year 0000 the grammar allows and
// make_date does not. Fractions past nine digits are dropped, as the
// service's own parser does.
const std::array<SchemaFunction, 2> kSchemaFunctions{{
    {"search_key(text)",
     R"sql(CREATE FUNCTION search_key(value text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN octet_length(value) < 64 THEN value ELSE left(value, 32) || md5(value) END)sql"},
    {"rfc3339_instant(text)",
     R"sql(CREATE FUNCTION rfc3339_instant(stamp text) RETURNS numeric
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
  WHEN stamp !~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](\.[0-9]+)?(Z|[+-]([01][0-9]|2[0-3]):[0-5][0-9])$'
    THEN NULL
  WHEN substr(stamp, 6, 2)::int NOT BETWEEN 1 AND 12 THEN NULL
  WHEN substr(stamp, 9, 2)::int NOT BETWEEN 1 AND CASE
      WHEN substr(stamp, 6, 2) = '02' THEN 28 + (substr(stamp, 1, 4)::int % 4 = 0
        AND (substr(stamp, 1, 4)::int % 100 <> 0 OR substr(stamp, 1, 4)::int % 400 = 0))::int
      ELSE 30 + (substr(stamp, 6, 2)::int + substr(stamp, 6, 2)::int / 8) % 2 END
    THEN NULL
  ELSE ((make_date(substr(stamp, 1, 4)::int + 400, substr(stamp, 6, 2)::int,
                   substr(stamp, 9, 2)::int) - DATE '1970-01-01' - 146097)::bigint * 86400
        + substr(stamp, 12, 2)::int * 3600 + substr(stamp, 15, 2)::int * 60
        + substr(stamp, 18, 2)::int
        - CASE WHEN right(stamp, 1) = 'Z' THEN 0
               ELSE (substr(stamp, length(stamp) - 4, 2)::int * 3600 + right(stamp, 2)::int * 60)
                    * CASE WHEN substr(stamp, length(stamp) - 5, 1) = '-' THEN -1 ELSE 1 END
          END)::numeric
       + CASE WHEN substr(stamp, 20, 1) = '.'
              THEN ('0.' || substr(stamp, 21, least(9, length(stamp) - 20
                      - CASE WHEN right(stamp, 1) = 'Z' THEN 1 ELSE 6 END)))::numeric
              ELSE 0 END
END)sql"},
}};

}  // namespace store
