-- GET /, the cheapest answer of the local server: the baseline the status is compared with.
local here = debug.getinfo(1, "S").source:sub(2):match("(.*/)") or "./"
dofile(here .. "report.lua")

wrk.method = "GET"
wrk.path = "/"
