#pragma once

#include "async/Async.h"
#include "base/DateTime.h"
#include "base/ResponseCode.h"
#include "fiscal/StatusInfo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class EnvService;

// The E-SDC's status record: the codes and values the status routes and the operator
// window answer, collected from the card's environment (EnvService) and what the card
// operations know of the card. Reads only.
class StatusCollector {
public:
    // Where the record's card answers come from.
    struct Sources {
        // uid + "-" + uid + "-" + the card's last total counter; none without one. Known from
        // the card operations, so it waits for the card only while nothing is known yet.
        std::function<Task<std::optional<std::string>>(std::optional<std::string> uid)> lastInvoiceNumber;
        // Set while signed invoices wait in memory because their files could not be written
        // (InvoiceService::storageFault): the code of the failure.
        std::optional<ResponseCode> storageFault;
        const Clock* clock = &Clock::system();
    };
    // The record. The card's amount status is the one in the context's card record, kept
    // by the card operations.
    static Task<StatusInfo> collect(std::shared_ptr<EnvService> env, Sources sources);

    // What the record is made of in EnvService, with the storage fault, besides the data
    // files' contents, the free space and the clock: while the key stays equal and those
    // stay as they were, collect gives the same record (apart from its time). Data files
    // written through EnvService move it on.
    struct Key {
        const void* context = nullptr;
        const void* card = nullptr;
        const void* certificate = nullptr;
        bool pin = false;
        double amountSum = 0;
        bool auditRequired = false;
        std::optional<ResponseCode> storageFault;
        std::uint64_t generation = 0;
        std::uint64_t dataFileWrites = 0;
        bool operator==(const Key&) const = default;
    };
    static Key keyOf(const EnvService& env, std::optional<ResponseCode> storageFault);
};

} // namespace orvane
