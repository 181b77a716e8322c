#include "store/schema_functions.hpp"

namespace store {

// The date's days since 1970-01-01 by the civil-from-days arithmetic of the
// proleptic Gregorian calendar (years from 0000, as the grammar allows).
// Fractions past nine digits are dropped, as the service's own parser does.
const std::array<SchemaFunction, 1> kSchemaFunctions{{
    {"rfc3339_seconds(text)", R"sql(CREATE FUNCTION rfc3339_seconds(stamp text) RETURNS numeric
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $fn$
DECLARE
  part text[] := regexp_match(stamp,
    '^([0-9]{4})-([0-9]{2})-([0-9]{2})T([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9])(\.[0-9]+)?(Z|([+-])([01][0-9]|2[0-3]):([0-5][0-9]))$');
  y int;
  m int;
  d int;
  shifted int;
  era int;
  yoe int;
  days bigint;
  month_days int;
  east int := 0;
BEGIN
  IF part IS NULL THEN
    RETURN NULL;
  END IF;
  y := part[1]::int;
  m := part[2]::int;
  d := part[3]::int;
  month_days := CASE WHEN m = 2 THEN 28 + (y % 4 = 0 AND (y % 100 <> 0 OR y % 400 = 0))::int
                ELSE 30 + (m + m / 8) % 2 END;
  IF m < 1 OR m > 12 OR d < 1 OR d > month_days THEN
    RETURN NULL;
  END IF;
  shifted := y - (m <= 2)::int;
  era := floor(shifted / 400.0);
  yoe := shifted - era * 400;
  days := era * 146097 + yoe * 365 + yoe / 4 - yoe / 100
    + (153 * (m + CASE WHEN m > 2 THEN -3 ELSE 9 END) + 2) / 5 + d - 1 - 719468;
  IF part[8] <> 'Z' THEN
    east := part[10]::int * 3600 + part[11]::int * 60;
    IF part[9] = '-' THEN
      east := -east;
    END IF;
  END IF;
  RETURN days * 86400 + part[4]::int * 3600 + part[5]::int * 60 + part[6]::int - east
    + coalesce(('0' || substr(part[7], 1, 10))::numeric, 0);
END
$fn$)sql"},
}};

}  // namespace store
