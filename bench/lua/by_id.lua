-- wrk script: GET /flights/:id over ids 1..FLIGHT_IDS (1000 unless set), a
-- fresh random id for every request, each wrk thread with a seed of its own.
local ids = tonumber(os.getenv("FLIGHT_IDS") or "1000")
-- Each thread numbered and seeded by seeded_threads.lua, beside this script.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "seeded_threads.lua")

function request()
  return wrk.format("GET", "/flights/" .. math.random(1, ids))
end
