-- wrk script: GET /flights/?limit=PAGE_LIMIT&after=K, a page of PAGE_LIMIT
-- (100 unless set) after a fresh random key for every request, K in
-- 0..PAGE_FLIGHTS - PAGE_LIMIT so that every page is full (ids 1..PAGE_FLIGHTS,
-- 10000 unless set), each wrk thread with a seed of its own.
local flights = tonumber(os.getenv("PAGE_FLIGHTS") or "10000")
local limit = tonumber(os.getenv("PAGE_LIMIT") or "100")
local threadCount = 0

function setup(thread)
  threadCount = threadCount + 1
  thread:set("seed", threadCount)
end

function init(args)
  math.randomseed(os.time() * 1000 + (seed or 0))
end

function request()
  return wrk.format("GET", "/flights/?limit=" .. limit .. "&after=" .. math.random(0, flights - limit))
end
