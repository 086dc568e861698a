-- wrk script: every request is a login with its own envelope, taken from a file written by
-- build/seal_logins (one envelope per line), so that the replay guard accepts each.
-- wrk -t T -c C -d D -s bench/unique_logins.lua URL -- FILE T
-- Thread k of T sends lines k, k+T, k+2T, ...; when its lines run out it sends its last
-- one again (then refused as a replay and counted by wrk as a non-2xx reply).
local threads = {}
local created = 0

function setup(thread)
  thread:set("id", created)
  created = created + 1
  table.insert(threads, thread)
end

function init(args)
  local file, count = args[1], tonumber(args[2])
  bodies = {}
  local line_number = 0
  for line in io.lines(file) do
    if line_number % count == id then bodies[#bodies + 1] = line end
    line_number = line_number + 1
  end
  next_body = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Login-Type"] = "device"
  wrk.headers["X-App-Id"] = "test-script"
end

function request()
  next_body = next_body + 1
  local body = bodies[next_body] or bodies[#bodies]
  return wrk.format(nil, nil, nil, body)
end
