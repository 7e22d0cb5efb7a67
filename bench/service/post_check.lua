-- wrk script: every request posts the same encoded WebsiteRequest, read from the file named by
-- the environment variable CHECK_REQUEST_FILE.
local file = assert(io.open(os.getenv("CHECK_REQUEST_FILE"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/protobuf"
