-- wrk script: holds, each paid in full as soon as it is made. Every hold an
-- answer gives ("status":"held") goes on this thread's queue with its
-- amount_due; the next request of any of the thread's connections pays the
-- oldest one queued (POST /transactions/, which confirms it), or holds a seat
-- on a random flight 1..FLIGHT_IDS (1000 unless set) when none is. A hold and
-- its payment make a cycle; done() prints the cycles and the answers that
-- were not 200. The holds are made by the users whose tokens TOKENS lists (blank-separated),
-- one after another, or by TOKEN's alone.
local ids = tonumber(os.getenv("FLIGHT_IDS") or "1000")
local tokens = {}
for token in (os.getenv("TOKENS") or os.getenv("TOKEN") or ""):gmatch("%S+") do
  table.insert(tokens, token)
end
local turn = 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("seed", #threads)
end

local queue, head, tail = {}, 1, 0

function init(args)
  math.randomseed(os.time() * 1000 + (seed or 0))
  held, paid, refused, lost = 0, 0, 0, 0
end

local plain = {["Content-Type"] = "application/json"}

function request()
  if head <= tail then
    local hold = queue[head]
    queue[head] = nil
    head = head + 1
    return wrk.format("POST", "/transactions/", plain,
                      '{"booking_id":' .. hold.id .. ',"amount":' .. hold.due ..
                      ',"payment_mode":"card"}')
  end
  turn = turn % #tokens + 1
  local headers = {["Authorization"] = "Bearer " .. tokens[turn],
                   ["Content-Type"] = "application/json"}
  return wrk.format("POST", "/bookings/", headers,
                    '{"flight_id":' .. math.random(1, ids) .. ',"hold":true}')
end

function response(status, headers, body)
  if status ~= 200 then
    refused = refused + 1
    return
  end
  local state = body:match('"status":"(%a+)"')
  if state == "held" then
    local id = body:match('"ID":(%d+)')
    local due = body:match('"amount_due":([%d.eE+-]+)')
    if id and due then
      held = held + 1
      tail = tail + 1
      queue[tail] = {id = id, due = due}
    else
      lost = lost + 1
    end
  elseif state == "paid" then
    paid = paid + 1
  else
    lost = lost + 1
  end
end

function done(summary, latency, requests)
  local h, p, r, l = 0, 0, 0, 0
  for _, thread in ipairs(threads) do
    h = h + thread:get("held")
    p = p + thread:get("paid")
    r = r + thread:get("refused")
    l = l + thread:get("lost")
  end
  local seconds = summary.duration / 1e6
  io.write(string.format("Holds: %d\nPayments: %d\nRefused: %d\nUnreadable: %d\n", h, p, r, l))
  io.write(string.format("Cycles/sec: %.2f\n", p / seconds))
end
