#pragma once

#include "server/Router.h"

#include <memory>

namespace orvane {

class V2InvoiceController;
class V2StatusController;

// The legacy API's routes, mounted under "/api/": POST "/sign/signinvoice",
// "/sign/getsignedinvoice", "/status/verifypin", "/status/getstatus", "/status/attention",
// GET "/configuration/getconfiguration".
std::shared_ptr<const Router> createV2Router(std::shared_ptr<V2InvoiceController> invoices,
                                             std::shared_ptr<V2StatusController> status);

} // namespace orvane
