-- wrk script: GET /flights/ searching by the filters SEARCH_FILTERS names
-- (comma-separated: from, to, airline, departure_from, departure_to; empty for
-- none), fresh random values for every request, each wrk thread with a seed
-- of its own. The values are those bench/search.sh seeds: AIRPORTS
-- (space-separated codes), each airport flying to ROUTES_PER_AIRPORT others,
-- the k-th of them (i + 1 + ROUTE_STEP * k) mod the airport count; AIRLINES
-- (separated by "|"); days from FIRST_DAY (Unix seconds, a UTC midnight) over
-- DAYS days. `to` with `from` is one of that airport's routes. Both bounds
-- make a window of one day; one alone starts or ends at a random day.
-- SEARCH_LIMIT, when set, adds &limit=N (a page instead of the whole answer).
local airports = {}
for code in string.gmatch(os.getenv("AIRPORTS") or "", "%S+") do
  airports[#airports + 1] = code
end
assert(#airports > 1, "AIRPORTS must name two or more airports")
local airlines = {}
for name in string.gmatch(os.getenv("AIRLINES") or "KLM", "[^|]+") do
  airlines[#airlines + 1] = (name:gsub(" ", "%%20"))
end
local filters = {}
for name in string.gmatch(os.getenv("SEARCH_FILTERS") or "from,to,departure_from,departure_to", "[^,]+") do
  filters[name] = true
end
local perAirport = tonumber(os.getenv("ROUTES_PER_AIRPORT") or "6")
local step = tonumber(os.getenv("ROUTE_STEP") or "8")
local firstDay = tonumber(os.getenv("FIRST_DAY") or "1798761600") -- 2027-01-01T00:00:00Z
local days = tonumber(os.getenv("DAYS") or "365")
local limit = os.getenv("SEARCH_LIMIT") or ""
-- Each thread numbered and seeded by seeded_threads.lua, beside this script.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "seeded_threads.lua")

local function instant(t)
  return os.date("!%Y-%m-%dT%H:%M:%SZ", t)
end

function request()
  local parts = {}
  local from = math.random(0, #airports - 1)
  if filters.from then parts[#parts + 1] = "from=" .. airports[from + 1] end
  if filters.to then
    local to = math.random(0, #airports - 1)
    if filters.from then to = (from + 1 + step * math.random(0, perAirport - 1)) % #airports end
    parts[#parts + 1] = "to=" .. airports[to + 1]
  end
  if filters.airline then parts[#parts + 1] = "airline=" .. airlines[math.random(#airlines)] end
  local day = firstDay + 86400 * math.random(0, days - 1)
  if filters.departure_from then parts[#parts + 1] = "departure_from=" .. instant(day) end
  if filters.departure_to then
    local ends = filters.departure_from and day + 86400 or day
    parts[#parts + 1] = "departure_to=" .. instant(ends)
  end
  if limit ~= "" then parts[#parts + 1] = "limit=" .. limit end
  return wrk.format("GET", "/flights/?" .. table.concat(parts, "&"))
end
