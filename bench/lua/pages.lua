-- wrk script: GET /flights/?limit=PAGE_LIMIT&after=K, a page of PAGE_LIMIT
-- (100 unless set) after a fresh random key for every request, K in
-- 0..PAGE_FLIGHTS - PAGE_LIMIT so that every page is full (ids 1..PAGE_FLIGHTS,
-- 10000 unless set), each wrk thread with a seed of its own.
local flights = tonumber(os.getenv("PAGE_FLIGHTS") or "10000")
local limit = tonumber(os.getenv("PAGE_LIMIT") or "100")
-- Each thread numbered and seeded by seeded_threads.lua, beside this script.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "seeded_threads.lua")

function request()
  return wrk.format("GET", "/flights/?limit=" .. limit .. "&after=" .. math.random(0, flights - limit))
end
