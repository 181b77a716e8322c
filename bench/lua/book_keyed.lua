-- wrk script: book.lua with a fresh Idempotency-Key on every request. A key
-- is the run's start time, the thread's number, a random number drawn once
-- per thread and the thread's own count of requests, so no two requests of
-- one run, nor of two runs, share one.
local ids = tonumber(os.getenv("FLIGHT_IDS") or "1000")
local token = os.getenv("TOKEN")
local started = os.time()
-- Each thread numbered and seeded by seeded_threads.lua, beside this script.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "seeded_threads.lua")
local seedRandom = init

local prefix
local sent = 0

function init(args)
  seedRandom(args)
  prefix = string.format("%d-%d-%d-", started, seed or 0, math.random(0, 2 ^ 30))
end

function request()
  sent = sent + 1
  local body = '{"flight_id":' .. math.random(1, ids) .. '}'
  return wrk.format("POST", "/bookings/", {["Authorization"] = "Bearer " .. token,
                                          ["Content-Type"] = "application/json",
                                          ["Idempotency-Key"] = prefix .. sent}, body)
end
