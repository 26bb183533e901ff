#include "card/CardReaderService.h"

#include "services/ErrorLogService.h"
#include "services/ServiceRegistry.h"

#include <QDebug>
#include <QString>

#include <cstdio>
#include <stdexcept>
#include <typeinfo>

namespace orvane {

std::string insText(const Bytes& command)
{
    if (command.size() < 2)
        return card_text::kInsNotAvailable;
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", command[1]);
    return text;
}

std::string statusText(const ApduResponse& response)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", response.statusWord());
    return text;
}

CardReaderService::CardReaderService(std::shared_ptr<PcscApi> pcsc, std::shared_ptr<Scheduler> scheduler,
                                     CardServiceDesktop::StorageProvider storage,
                                     CardServiceDesktop::MonotonicClock monotonic)
    : m_pcsc(std::move(pcsc)), m_scheduler(std::move(scheduler)), m_storage(std::move(storage)),
      m_monotonic(std::move(monotonic))
{
}

Task<> CardReaderService::initialize()
{
    if (m_backendReady)
        co_return;
    if (!m_backend)
        m_backend = std::make_shared<CardServiceDesktop>(m_pcsc, m_scheduler, m_storage, m_monotonic);
    auto backend = m_backend;
    co_await backend->initialize();
    // Card and reader events are subscribed here once their handling exists.
    m_backendReady = true;
}

Task<> CardReaderService::ensureBackend()
{
    if (!m_backendReady)
        co_await initialize();
}

Task<std::vector<std::string>> CardReaderService::listReaders()
{
    co_await ensureBackend();
    auto backend = m_backend;
    std::vector<std::string> names = co_await backend->listReaders();
    co_return names;
}

Task<> CardReaderService::selectReader(std::string name)
{
    co_await ensureBackend();
    auto backend = m_backend;
    co_await backend->selectReader(std::move(name));
}

Task<ApduResponse> CardReaderService::transmit(Bytes command)
{
    co_await ensureBackend();
    auto self = shared_from_this();
    CommandLock::Guard guard = co_await m_commandLock.acquire();
    ApduResponse response = co_await exchange(std::move(command));
    co_return response;
}

Task<CommandLock::Guard> CardReaderService::beginOperation()
{
    co_await ensureBackend();
    CommandLock::Guard guard = co_await m_commandLock.acquire();
    co_return guard;
}

Task<ApduResponse> CardReaderService::transmitLocked(const CommandLock::Guard& guard, Bytes command)
{
    if (!guard.holds(m_commandLock))
        throw std::logic_error("transmitLocked needs a guard of this service's command lock");
    auto self = shared_from_this();
    ApduResponse response = co_await exchange(std::move(command));
    co_return response;
}

Task<ApduResponse> CardReaderService::exchange(Bytes command)
{
    const std::string ins = insText(command);
    auto backend = m_backend;
    std::string failure;
    std::string code;
    std::exception_ptr error;
    try {
        ApduResponse response = co_await backend->transmit(std::move(command));
        if (!response.isSuccess()) {
            const std::string status = statusText(response);
            logCardError(status, card_text::kApduCommandIns + ins + card_text::kFailedWithStatus + status + " ("
                                     + apduErrorMessage(response) + ")");
        }
        co_return response;
    } catch (const std::exception& e) {
        error = std::current_exception();
        failure = e.what();
        const auto* logged = dynamic_cast<const LoggedErrorCode*>(&e);
        code = logged ? logged->errorLogCode() : typeid(e).name();
    }
    qCritical().noquote() << QString::fromStdString(card_text::kReleasingLock + failure);
    logCardError(code, card_text::kTransportErrorIns + ins + ": " + failure);
    std::rethrow_exception(error);
}

void CardReaderService::logCardError(std::string errorCode, std::string message, std::optional<std::string> stackTrace,
                                     std::string category)
{
    try {
        if (!ServiceRegistry::instance().isRegistered<ErrorLogService>())
            return;
        spawn(persistCardError(std::move(category), std::move(message), std::move(errorCode), std::move(stackTrace)),
              card_text::kApduErrorCategory, "CardReaderService.logCardError");
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(card_text::kFailedToPersistLog + std::string(e.what()));
    }
}

Task<> CardReaderService::persistCardError(std::string category, std::string message, std::string errorCode,
                                           std::optional<std::string> stackTrace)
{
    try {
        std::shared_ptr<ErrorLogService> log = co_await ServiceRegistry::instance().getAsync<ErrorLogService>();
        ErrorLogDetails details = ErrorLogDetails().withErrorCode(std::move(errorCode));
        if (stackTrace)
            details = std::move(details).withStackTrace(std::move(*stackTrace));
        co_await log->logError(std::move(category), std::move(message), std::move(details));
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(card_text::kFailedToPersistLog + std::string(e.what()));
    }
}

} // namespace orvane
