-- wrk script: bookings, each cancelled as soon as it is made. Every booking an
-- answer confirms goes on this thread's queue; the next request of any of the
-- thread's connections cancels the oldest booking queued (DELETE
-- /bookings/:id), or books a seat on a random flight 1..FLIGHT_IDS (1000
-- unless set) when none is. One booking and its cancellation make a cycle;
-- done() prints the cycles and the answers that were not 200.
local ids = tonumber(os.getenv("FLIGHT_IDS") or "1000")
local token = os.getenv("TOKEN")
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("seed", #threads)
end

local queue, head, tail = {}, 1, 0

function init(args)
  math.randomseed(os.time() * 1000 + (seed or 0))
  booked, cancelled, refused, lost = 0, 0, 0, 0
end

local headers = {["Authorization"] = "Bearer " .. (token or ""),
                 ["Content-Type"] = "application/json"}

function request()
  if head <= tail then
    local id = queue[head]
    queue[head] = nil
    head = head + 1
    return wrk.format("DELETE", "/bookings/" .. id, headers)
  end
  return wrk.format("POST", "/bookings/", headers,
                    '{"flight_id":' .. math.random(1, ids) .. '}')
end

function response(status, headers, body)
  if status ~= 200 then
    refused = refused + 1
    return
  end
  local state = body:match('"status":"(%a+)"')
  if state == "confirmed" then
    local id = body:match('"ID":(%d+)')
    if id then
      booked = booked + 1
      tail = tail + 1
      queue[tail] = id
    else
      lost = lost + 1
    end
  elseif state == "cancelled" then
    cancelled = cancelled + 1
  else
    lost = lost + 1
  end
end

function done(summary, latency, requests)
  local b, c, r, l = 0, 0, 0, 0
  for _, thread in ipairs(threads) do
    b = b + thread:get("booked")
    c = c + thread:get("cancelled")
    r = r + thread:get("refused")
    l = l + thread:get("lost")
  end
  local seconds = summary.duration / 1e6
  io.write(string.format("Bookings: %d\nCancellations: %d\nRefused: %d\nUnreadable: %d\n",
                         b, c, r, l))
  io.write(string.format("Cycles/sec: %.2f\n", c / seconds))
end
