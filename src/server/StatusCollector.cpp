/*
 * Builds the status record and a comparable key of the state it was built from. collect reads the
 * environment, derives two code lists (text in mssc, numbers in gsc), then waits for the mrc and
 * the last invoice number before it fills the builder. keyOf gathers the matching environment
 * state without waiting, so a caller can tell whether an earlier record still holds. New
 * environment state used in collect has to go into keyOf too, or a stale record passes as current.
 */
#include "server/StatusCollector.h"

#include "secure_element/Records.h"
#include "services/env/EnvService.h"
#include "services/storage/StorageSpace.h"

#include <QDebug>

#include <vector>

namespace orvane {

namespace {

// Keeps the two lists in step for codes that belong in both; codes pushed straight into gsc do not
// show in mssc.
void addCode(std::vector<std::string>& texts, std::vector<int>& codes, int code, const char* text)
{
    texts.emplace_back(text);
    codes.push_back(code);
}

} // namespace

StatusCollector::Key StatusCollector::keyOf(const EnvService& env, std::optional<ResponseCode> storageFault)
{
    Key key;
    const auto context = env.environmentContext();
    // The key holds addresses to compare, not to follow: it owns nothing, so the objects may be
    // gone by the time it is compared.
    key.context = context.get();
    if (context && context->secureElementInfo) {
        const SecureElementInfo& card = *context->secureElementInfo;
        key.card = &card;
        key.certificate = card.certificateInfo.get();
        key.pin = card.pin.has_value();
        key.amountSum = card.amountStatus.sum;
    }
    key.auditRequired = env.auditRequired();
    key.storageFault = storageFault;
    key.generation = env.generation();
    key.dataFileWrites = env.dataFiles().writes();
    return key;
}

Task<StatusInfo> StatusCollector::collect(std::shared_ptr<EnvService> env, Sources sources)
{
    const auto context = env->environmentContext();
    const auto info = context ? context->secureElementInfo : nullptr;
    const auto certificate = info ? info->certificateInfo : nullptr;
    const bool pinRequired = !info || !info->pin;
    // Either source is enough: the environment's flag, or a sum above 0 on the card. With a sum of
    // 0 or no card record the flag alone decides.
    const bool auditNeeded = env->auditRequired() || (info && info->amountStatus.sum > 0);

    const EnvService::DataFileFacts files = env->dataFileFacts();
    std::vector<std::string> mssc;
    std::vector<int> gsc;
    if (!files.configured)
        addCode(mssc, gsc, 1300, "1300");
    // An unconfigured environment gets 2400 besides 1300, and the || then leaves context
    // untouched. With no card record either, mssc ends as 1300, 2400, 1500.
    if (!files.configured || !context->isComplete())
        addCode(mssc, gsc, 2400, "2400");
    if (pinRequired)
        addCode(mssc, gsc, 1500, "1500");
    // The warning only: signing itself refuses when an invoice could not be stored.
    const std::optional<QString> dataFolder = env->uidDirectory() ? env->uidDirectory() : env->rootDirectory();
    if (dataFolder) {
        const auto space = storageSpaceOf(*dataFolder);
        if (space && space->nearlyFull())
            gsc.push_back(response_code::code(ResponseCode::storage90PercentFull));
    }
    if (const auto fault = sources.storageFault)
        gsc.push_back(response_code::code(*fault));
    if (auditNeeded)
        gsc.push_back(1400);
    // 0000 stands alone in mssc. A storage code or 1400 goes to gsc only, so mssc can read 0000
    // while gsc is not empty.
    if (mssc.empty())
        mssc.emplace_back("0000");

    std::optional<std::string> code;
    if (certificate)
        code = environmentCodeFromCertificate(*certificate);
    auto asking = env->mrcFor(code);
    const std::string mrc = co_await asking;
    std::string lastInvoice;
    // A card read that fails with a std::exception costs only the invoice number, which stays
    // empty. mrcFor is awaited outside this try, so its failure ends the whole collection.
    try {
        if (sources.lastInvoiceNumber) {
            std::optional<std::string> uid = context ? std::optional(context->uid) : std::nullopt;
            auto reading = sources.lastInvoiceNumber(uid);
            lastInvoice = (co_await reading).value_or("");
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << "Error getting last invoice number from card: " << e.what();
    }

    StatusInfoBuilder builder;
    builder.setIsPinRequired(pinRequired)
        .setAuditRequired(auditNeeded)
        .setLastInvoiceNumber(lastInvoice)
        .defaultProtocolVersion()
        .setSecureElementVersion(info ? info->appletVersion : std::string("n/a"))
        .defaultHardwareVersion()
        .defaultSoftwareVersion()
        .setDeviceSerialNumber(mrc)
        .defaultMake()
        .defaultModel()
        .setMssc(mssc)
        .setGsc(gsc)
        .setSdcDateTime(sources.clock->nowLocal().toIsoString())
        .setSupportedLanguages(files.supportedLanguages)
        .setUid(context ? context->uid : std::string())
        .setTaxCoreApi(certificate ? taxCoreApiUrlFromCertificate(*certificate) : std::string());
    if (files.taxRates) {
        // With no group in force the current rates are set to none, while the full list of groups
        // is still given.
        const TaxRateGroup* inForce = files.taxRates->groupInForce(*sources.clock);
        builder.setCurrentTaxRates(inForce ? std::optional(*inForce) : std::nullopt);
        builder.setAllTaxRates(files.taxRates->taxRateGroups);
    }
    co_return builder.build();
}

} // namespace orvane
