-- wrk script: POST /bookings/ on a random flight 1..FLIGHT_IDS (1000 unless
-- set) with the token in the TOKEN environment variable.
local ids = tonumber(os.getenv("FLIGHT_IDS") or "1000")
local token = os.getenv("TOKEN")
local threadCount = 0

function setup(thread)
  threadCount = threadCount + 1
  thread:set("seed", threadCount)
end

function init(args)
  math.randomseed(os.time() * 1000 + (seed or 0))
end

function request()
  local body = '{"flight_id":' .. math.random(1, ids) .. '}'
  return wrk.format("POST", "/bookings/", {["Authorization"] = "Bearer " .. token,
                                          ["Content-Type"] = "application/json"}, body)
end
