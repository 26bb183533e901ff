-- POST /api/v3/invoices with a mix of sales: one or more items, each tax label, cash and
-- card payments, and some with the buyer's id. Counted by report.lua.
local here = debug.getinfo(1, "S").source:sub(2):match("(.*/)") or "./"
dofile(here .. "report.lua")

local bodies = {
  [[{"invoiceType":"Normal","transactionType":"Sale","cashier":"Kasa 1",
     "payment":[{"amount":120.0,"paymentType":"Cash"}],
     "items":[{"name":"Hleb","quantity":1,"unitPrice":120.0,"labels":["A"],"totalAmount":120.0}]}]],
  [[{"invoiceType":"Normal","transactionType":"Sale","cashier":"Kasa 2",
     "payment":[{"amount":350.5,"paymentType":"Card"}],
     "items":[{"name":"Mleko","quantity":2,"unitPrice":99.75,"labels":["Ђ"],"totalAmount":199.5},
              {"name":"Sir","quantity":1,"unitPrice":151.0,"labels":["A"],"totalAmount":151.0}]}]],
  [[{"invoiceType":"Normal","transactionType":"Sale","cashier":"Kasa 3",
     "payment":[{"amount":50.0,"paymentType":"Cash"},{"amount":25.0,"paymentType":"Card"}],
     "items":[{"name":"Novine","quantity":3,"unitPrice":25.0,"labels":["N"],"totalAmount":75.0}]}]],
  [[{"invoiceType":"Normal","transactionType":"Sale","cashier":"Kasa 1","buyerId":"10:123456789",
     "payment":[{"amount":1000.0,"paymentType":"WireTransfer"}],
     "items":[{"name":"Usluga","quantity":0.5,"unitPrice":2000.0,"labels":["A"],"totalAmount":1000.0}]}]],
}

local counter = 0

function request()
  counter = counter + 1
  local body = bodies[(counter % #bodies) + 1]
  return wrk.format("POST", "/api/v3/invoices", {["Content-Type"] = "application/json"}, body)
end
