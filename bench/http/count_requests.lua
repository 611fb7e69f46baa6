-- wrk script: every response adds one byte to the file named by COUNT_FILE, so that the driver can interrupt wrk
-- (SIGINT, after which wrk reports as usual, over the time it really ran) once the run has its number of requests.
-- wrk itself only knows durations.
local path = os.getenv("COUNT_FILE")
local counter = nil

function response(status, headers, body)
    if not counter then counter = io.open(path, "a") end
    counter:write(status == 200 and "." or "x")
    counter:flush()
end
