-- wrk script: POST /auth/login for the account bench/accounts.sh signs up.
-- Prints the rate of successful logins: refusals when the hashing queue is
-- full ("Server busy") come back fast and would flatter wrk's own rate.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"bench@example.com","password":"bench-password"}'

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ok = 0
end

function response(status, headers, body)
  if status == 200 then ok = ok + 1 end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("ok") end
  io.write(string.format("Logins/sec: %.1f\n", total / (summary.duration / 1e6)))
end
