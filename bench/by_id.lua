-- wrk script: GET /flights/:id over ids 1..FLIGHT_IDS (1000 unless set), a
-- fresh random id for every request, each wrk thread with a seed of its own.
local ids = tonumber(os.getenv("FLIGHT_IDS") or "1000")
local threadCount = 0

function setup(thread)
  threadCount = threadCount + 1
  thread:set("seed", threadCount)
end

function init(args)
  math.randomseed(os.time() * 1000 + (seed or 0))
end

function request()
  return wrk.format("GET", "/flights/" .. math.random(1, ids))
end
