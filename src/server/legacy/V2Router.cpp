/*
 * Builds the table that ties the legacy paths to the invoice and status controllers. Each handler
 * only forwards the request and hands back the controller's task, so parsing, checks and error
 * answers stay in the controllers.
 */
#include "server/legacy/V2Router.h"

#include "server/legacy/V2InvoiceController.h"
#include "server/legacy/V2StatusController.h"

namespace orvane {

std::shared_ptr<const Router> createV2Router(std::shared_ptr<V2InvoiceController> invoices,
                                             std::shared_ptr<V2StatusController> status)
{
    // The handlers capture the shared pointers by value, so the router keeps both controllers
    // alive for as long as it exists itself. It is filled here and returned as const, so callers
    // cannot add routes through the pointer.
    auto router = std::make_shared<Router>();
    // A code answers 200 when it is an Info code, else 400; an unexpected failure 500.
    const RouteStatuses answers = {200, 400, 500};
    router->post(
        "/sign/signinvoice", [invoices](const http::Request& r) { return invoices->signInvoice(r); }, answers);
    router->post(
        "/sign/getsignedinvoice", [invoices](const http::Request& r) { return invoices->getSignedInvoice(r); },
        answers);
    router->post(
        "/status/verifypin", [status](const http::Request& r) { return status->verifyPin(r); }, answers);
    router->post(
        "/status/getstatus", [status](const http::Request& r) { return status->getStatus(r); }, answers);
    router->post(
        "/status/attention", [status](const http::Request& r) { return status->attention(r); }, answers);
    // 404 when the device is not configured.
    router->get("/configuration/getconfiguration",
                [status](const http::Request& r) { return status->getConfiguration(r); }, {200, 400, 404, 500});
    return router;
}

} // namespace orvane
