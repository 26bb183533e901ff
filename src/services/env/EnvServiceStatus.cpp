/*
 * Builds the status answer from the service's own state, its data files, the disk and two
 * asynchronous sources. getStatus first collects everything it can without waiting, including the
 * status codes, then awaits the MRC and the last invoice number, and fills the builder at the end.
 * It works on copies of the shared pointers taken at the start, so the context and card it reports
 * stay the same ones across the waits. statusKey gathers the state behind such an answer into one
 * value.
 */
#include "services/env/EnvService.h"

#include "base/DateTime.h"
#include "secure_element/Records.h"
#include "services/storage/StorageSpace.h"

#include <QDebug>

namespace orvane {

namespace {

// Keeps a code's text and number together in the two lists. Codes pushed to gsc directly have no
// text in mssc.
void addCode(std::vector<std::string>& texts, std::vector<int>& codes, int code, const char* text)
{
    texts.emplace_back(text);
    codes.push_back(code);
}

} // namespace

// Context, card and certificate go in as addresses, so a replaced object shows as a change. PIN
// and amount are copied as values because the card record can change in place. Free disk space,
// the time and the awaited answers are not part of the key.
EnvService::StatusKey EnvService::statusKey() const
{
    StatusKey key;
    key.context = m_context.get();
    if (m_context && m_context->secureElementInfo) {
        const SecureElementInfo& card = *m_context->secureElementInfo;
        key.card = &card;
        key.certificate = card.certificateInfo.get();
        key.pin = card.pin.has_value();
        key.amountSum = card.amountStatus.sum;
    }
    key.auditRequired = m_auditRequired;
    key.storageFault = m_storageFault;
    key.generation = m_generation;
    key.dataFileWrites = m_dataFileWrites;
    return key;
}

Task<StatusInfo> EnvService::getStatus(StatusSources sources)
{
    // Keeps the service alive while the coroutine is suspended.
    auto self = shared_from_this();
    const auto context = m_context;
    const auto info = context ? context->secureElementInfo : nullptr;
    const auto certificate = info ? info->certificateInfo : nullptr;
    // No card counts as PIN required.
    const bool pinRequired = !info || !info->pin;
    const bool auditNeeded = m_auditRequired || (info && info->amountStatus.sum > 0);

    // Each data file is looked at once per answer: the status is polled all day.
    CachedFile* environmentFile = cachedDataFile(ConfigFileType::env);
    CachedFile* ratesFile = cachedDataFile(ConfigFileType::rates);
    const bool configured = isConfiguredWith(environmentFile, ratesFile);
    std::vector<std::string> mssc;
    std::vector<int> gsc;
    if (!configured)
        addCode(mssc, gsc, 1300, "1300");
    // Without configuration both 1300 and 2400 are reported; configured but with an incomplete
    // context, just 2400. The test order also means m_context is dereferenced only when
    // configured.
    if (!configured || !m_context->isComplete())
        addCode(mssc, gsc, 2400, "2400");
    if (pinRequired)
        addCode(mssc, gsc, 1500, "1500");
    // The warning only: signing itself refuses when an invoice could not be stored.
    const std::optional<QString> dataFolder = m_uidDirectory ? m_uidDirectory : m_rootDirectory;
    if (dataFolder) {
        const auto space = storageSpaceOf(*dataFolder);
        if (space && space->nearlyFull())
            gsc.push_back(response_code::code(ResponseCode::storage90PercentFull));
    }
    if (m_storageFault)
        gsc.push_back(response_code::code(*m_storageFault));
    if (auditNeeded)
        gsc.push_back(1400);
    // Looks at mssc alone: if an audit is the one thing due, mssc is "0000" while gsc holds 1400.
    if (mssc.empty())
        mssc.emplace_back("0000");

    std::vector<std::string> languages;
    try {
        languages = environmentParametersOf(environmentFile).supportedLanguages;
    } catch (const std::exception&) {
    }
    // The last use of the cached file pointers, ahead of the first co_await; keep it there so
    // nothing after a wait depends on them.
    const auto rates = taxRatesOf(ratesFile);
    std::optional<std::string> code;
    if (certificate)
        code = environmentCodeFromCertificate(*certificate);
    std::string mrc;
    if (m_mrcProvider) {
        auto asking = m_mrcProvider(code);
        mrc = co_await asking;
    }
    std::string lastInvoice;
    try {
        if (sources.lastInvoiceNumber) {
            std::optional<std::string> uid = context ? std::optional(context->uid) : std::nullopt;
            auto reading = sources.lastInvoiceNumber(uid);
            lastInvoice = (co_await reading).value_or("");
        }
    } catch (const std::exception& e) {
        // A failed reading leaves the number empty and the status is still answered.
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
        .setSupportedLanguages(languages)
        .setUid(context ? context->uid : std::string())
        .setTaxCoreApi(certificate ? taxCoreApiUrlFromCertificate(*certificate) : std::string());
    if (rates) {
        // With no group in force now, the current rates stay unset but all groups are still
        // listed.
        const TaxRateGroup* inForce = rates->groupInForce(*sources.clock);
        builder.setCurrentTaxRates(inForce ? std::optional(*inForce) : std::nullopt);
        builder.setAllTaxRates(rates->taxRateGroups);
    }
    co_return builder.build();
}

} // namespace orvane
