-- wrk script: POST /auth/login from one client address (X-Forwarded-For
-- behind the trusted proxy on 127.0.0.1), counting the answers by status.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Forwarded-For"] = "203.0.113.1"
wrk.body = '{"email":"flood@example.com","password":"flood-password"}'

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  counts = {}
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end

function done(summary, latency, requests)
  local totals = {}
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("counts")) do
      totals[status] = (totals[status] or 0) + count
    end
  end
  for status, count in pairs(totals) do
    io.write(string.format("Status %d: %d\n", status, count))
  end
end
