// The test invoice: a training sale signed, stored and audited through fiscalize like any
// POS invoice, with its progress in the application state.
#include "fiscal_service/InvoiceService.h"

#include "fiscal/RequestParsing.h"
#include "fiscal/TestInvoice.h"
#include "services/state/AppStateManager.h"

#include <exception>

namespace orvane {

Task<InvoiceResult> InvoiceService::createTestInvoice()
{
    auto self = shared_from_this();
    const auto state = m_deps.appState ? m_deps.appState() : nullptr;
    if (state)
        state->startOperation(invoice_text::kTestInvoiceOperation, LoadingOperation::invoiceSigning,
                              invoice_text::kCreatingTestInvoice, false);
    std::exception_ptr failure;
    try {
        // The labels are drawn from the rates the sale is then signed with.
        const ContextSnapshot snapshot = snapshotNow();
        const InvoiceRequest request = buildTestInvoiceRequest(snapshot.context->taxRates, *m_deps.clock);
        const std::string requestId = generateRequestId();
        auto signing = fiscalizeUnder(snapshot, request, requestId, {});
        InvoiceResult result = co_await signing;
        if (state)
            state->completeOperation(invoice_text::kTestInvoiceOperation, true);
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    if (state)
        state->completeOperation(invoice_text::kTestInvoiceOperation, false, invoice_text::kTestInvoiceFailed);
    std::rethrow_exception(failure);
}

} // namespace orvane
