-- wrk script: POST /auth/login for the account bench/accounts.sh signs up.
-- Prints the rate of successful logins: refusals when the hashing queue is
-- full ("Server busy") come back fast and would flatter wrk's own rate.
--
-- A refusal carries "Retry-After: 1", and a client should wait that second
-- before it asks again; one that retries at once turns the refusals into a
-- flood of requests of their own. wrk cannot tell which connection a request
-- will go out on, so each refusal delays the thread's next request instead.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"bench@example.com","password":"bench-password"}'

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ok = 0
  refused = 0
  owedPauses = 0
end

function delay()
  if owedPauses == 0 then return 0 end
  owedPauses = owedPauses - 1
  return 1000
end

function response(status, headers, body)
  if status == 200 then ok = ok + 1 end
  if status == 503 then
    refused = refused + 1
    owedPauses = owedPauses + 1
  end
end

function done(summary, latency, requests)
  local total, totalRefused = 0, 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("ok")
    totalRefused = totalRefused + thread:get("refused")
  end
  local seconds = summary.duration / 1e6
  io.write(string.format("Logins/sec: %.1f\n", total / seconds))
  io.write(string.format("Refused/sec: %.1f\n", totalRefused / seconds))
end
