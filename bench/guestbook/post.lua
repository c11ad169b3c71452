-- For wrk: posts entries to the next step, each from a network of its own
-- (X-Forwarded-For, believed from 127.0.0.1), so that no rate limit or
-- resubmission rule refuses one. GUESTBOOK_RUN (0 to 62) keeps the networks
-- of one run apart from those of every other run against the same database.
-- Ends with one line of key=value figures, as wrk.lua does, and the count of
-- entries answered with 303 See Other. The ids these answers lead to go to
-- a file of each thread, GUESTBOOK_IDS-N, one a line ("none" for an answer
-- that names no entry).
local run = tonumber(os.getenv("GUESTBOOK_RUN") or "0")
local threads = {}
local thread_number = 0

function setup(thread)
    thread:set("number", thread_number)
    thread_number = thread_number + 1
    table.insert(threads, thread)
end

function init()
    sent = 0
    accepted = 0
    ids = assert(io.open(os.getenv("GUESTBOOK_IDS") .. "-" .. number, "w"))
    -- 63 runs of 4 threads of 65,536 networks each, from 1.0.0.0/24 on.
    first = (run * 4 + number) * 65536
end

function request()
    local network = first + sent % 65536
    sent = sent + 1
    local address = string.format("%d.%d.%d.7", 1 + math.floor(network / 65536), math.floor(network / 256) % 256,
        network % 256)
    local body = string.format("name=Visitor+%d&email=visitor%d%%40example.org&homepage=example.org%%2F%d"
        .. "&town=Z%%C3%%BCrich&message=Hello+from+network+%d%%21%%0D%%0AFish+%%26+chips+%%3C3"
        .. "&pushbutton=Update", sent, sent, sent, network)
    return wrk.format("POST", nil, {
        ["Content-Type"] = "application/x-www-form-urlencoded",
        ["X-Forwarded-For"] = address,
    }, body)
end

function response(status, headers)
    if status == 303 then
        accepted = accepted + 1
        ids:write(string.match(headers["Location"] or "", "#entry%-(%d+)$") or "none", "\n")
    end
end

function done(summary, latency)
    local total = 0
    for _, thread in ipairs(threads) do
        total = total + thread:get("accepted")
    end
    local errors = summary.errors
    io.write(string.format("requests=%d duration_us=%d p50_us=%d p99_us=%d failures=%d accepted=%d\n",
        summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
        errors.connect + errors.read + errors.write + errors.timeout + errors.status, total))
end
