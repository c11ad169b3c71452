-- For wrk: posts the body in the file named by QUILLNOTE_BODY (a GET when it
-- is unset or empty) and ends with one line of key=value figures: requests
-- answered, the run's length, latency percentiles, and the failures (socket
-- errors and answers other than 2xx or 3xx).
local body_file = os.getenv("QUILLNOTE_BODY") or ""
if body_file ~= "" then
    local file = assert(io.open(body_file, "rb"))
    wrk.method = "POST"
    wrk.body = file:read("*a")
    file:close()
    wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

function done(summary, latency, requests)
    local errors = summary.errors
    io.write(string.format("requests=%d duration_us=%d p50_us=%d p99_us=%d failures=%d\n",
        summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
        errors.connect + errors.read + errors.write + errors.timeout + errors.status))
end
