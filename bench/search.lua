-- wrk script: GET /flights/ searching one route over one day, a fresh random
-- route and day for every request, each wrk thread with a seed of its own.
-- The routes are those bench/search.sh seeds: AIRPORTS (space-separated codes),
-- each airport flying to ROUTES_PER_AIRPORT others, the k-th of them
-- (i + 1 + ROUTE_STEP * k) mod the airport count; days from FIRST_DAY (Unix
-- seconds, a UTC midnight) over DAYS days. SEARCH_LIMIT, when set, adds
-- &limit=N (a page instead of the whole answer).
local airports = {}
for code in string.gmatch(os.getenv("AIRPORTS") or "", "%S+") do
  airports[#airports + 1] = code
end
assert(#airports > 1, "AIRPORTS must name two or more airports")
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
  local from = math.random(0, #airports - 1)
  local to = (from + 1 + step * math.random(0, perAirport - 1)) % #airports
  local day = firstDay + 86400 * math.random(0, days - 1)
  local path = "/flights/?from=" .. airports[from + 1] .. "&to=" .. airports[to + 1] ..
      "&departure_from=" .. instant(day) .. "&departure_to=" .. instant(day + 86400)
  if limit ~= "" then path = path .. "&limit=" .. limit end
  return wrk.format("GET", path)
end
