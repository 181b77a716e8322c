-- wrk script: PUT /flights/:id on a random flight 1..FLIGHT_IDS (1000 unless set), a new
-- price each time, with the token in the TOKEN environment variable.
local ids = tonumber(os.getenv("FLIGHT_IDS") or "1000")
local token = os.getenv("TOKEN")
-- Each thread numbered and seeded by seeded_threads.lua, beside this script.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "seeded_threads.lua")

function request()
  local body = '{"price":' .. math.random(100, 999) .. '}'
  return wrk.format("PUT", "/flights/" .. math.random(1, ids),
                    {["Authorization"] = "Bearer " .. token,
                     ["Content-Type"] = "application/json"}, body)
end
