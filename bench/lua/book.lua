-- wrk script: POST /bookings/ on a random flight 1..FLIGHT_IDS (1000 unless
-- set) with the token in the TOKEN environment variable.
local ids = tonumber(os.getenv("FLIGHT_IDS") or "1000")
local token = os.getenv("TOKEN")
-- Each thread numbered and seeded by seeded_threads.lua, beside this script.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "seeded_threads.lua")

function request()
  local body = '{"flight_id":' .. math.random(1, ids) .. '}'
  return wrk.format("POST", "/bookings/", {["Authorization"] = "Bearer " .. token,
                                          ["Content-Type"] = "application/json"}, body)
end
