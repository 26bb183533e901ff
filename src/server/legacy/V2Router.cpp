#include "server/legacy/V2Router.h"

#include "server/legacy/V2InvoiceController.h"
#include "server/legacy/V2StatusController.h"

namespace orvane {

std::shared_ptr<const Router> createV2Router(std::shared_ptr<V2InvoiceController> invoices,
                                             std::shared_ptr<V2StatusController> status)
{
    auto router = std::make_shared<Router>();
    router->post("/sign/signinvoice", [invoices](const http::Request& r) { return invoices->signInvoice(r); });
    router->post("/sign/getsignedinvoice",
                 [invoices](const http::Request& r) { return invoices->getSignedInvoice(r); });
    router->post("/status/verifypin", [status](const http::Request& r) { return status->verifyPin(r); });
    router->post("/status/getstatus", [status](const http::Request& r) { return status->getStatus(r); });
    router->post("/status/attention", [status](const http::Request& r) { return status->attention(r); });
    router->get("/configuration/getconfiguration",
                [status](const http::Request& r) { return status->getConfiguration(r); });
    return router;
}

} // namespace orvane
