#pragma once

#include "fiscal/InvoiceResult.h"
#include "secure_element/SignResult.h"
#include "taxcore_format/AuditPackage.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace orvane {

// An audit package written whole into the outbox of a card folder, with the request it
// was signed for.
struct StoredAuditPackage {
    AuditPackage package;
    std::string requestId;
    QString uidDirectory;
};

// The records of one signature and what became of their files.
struct Stored {
    SignedInvoiceRecord posRecord;
    SignedInvoiceRecord auditRecord;
    // The card's answer (for a recovered signing, rebuilt from the card's last invoice);
    // its moment names the signing intent that goes once both files are written.
    SignResult signResult;
    std::exception_ptr buildFailure;
    std::string recordFailure;
    std::string packageFailure;
    // The package written here, until it is handed over for submission.
    std::optional<AuditPackage> package;
    bool complete() const { return recordFailure.empty() && packageFailure.empty(); }
};

} // namespace orvane
