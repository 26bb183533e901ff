#include "ui/shell/RegistryUiBackend.h"

#include <stdexcept>

namespace orvane::ui {
namespace {
[[noreturn]] void notWired(const char* what)
{
    throw std::logic_error(std::string("not wired yet: ") + what);
}
} // namespace

Task<> RegistryUiBackend::startMonitoring()
{
    notWired("startMonitoring");
    co_return;
}

Task<std::vector<std::string>> RegistryUiBackend::listReaders()
{
    notWired("listReaders");
    co_return {};
}

Task<> RegistryUiBackend::selectReader(std::string name)
{
    notWired("selectReader");
    co_return;
}

Task<std::optional<int>> RegistryUiBackend::getPinAttemptsRemaining()
{
    notWired("getPinAttemptsRemaining");
    co_return {};
}

Task<ResponseCode> RegistryUiBackend::verifyPin(std::string pin)
{
    notWired("verifyPin");
    co_return {};
}

Task<ResponseCode> RegistryUiBackend::initializeWithPin(std::string pin)
{
    notWired("initializeWithPin");
    co_return {};
}

Task<UiBackend::Amount> RegistryUiBackend::getAmountStatus()
{
    notWired("getAmountStatus");
    co_return {};
}

std::optional<QString> RegistryUiBackend::lastLimitResetText()
{
    notWired("lastLimitResetText");
}

Task<StatusInfo> RegistryUiBackend::getStatus()
{
    notWired("getStatus");
    co_return {};
}

std::optional<std::string> RegistryUiBackend::environmentParametersText()
{
    notWired("environmentParametersText");
}

std::optional<RatesInForce> RegistryUiBackend::ratesInForce()
{
    notWired("ratesInForce");
}

std::optional<QString> RegistryUiBackend::environmentRootFolder()
{
    notWired("environmentRootFolder");
}

Task<std::optional<PendingUpdate>> RegistryUiBackend::checkMandatoryUpdate()
{
    notWired("checkMandatoryUpdate");
    co_return {};
}

Task<std::optional<PendingUpdate>> RegistryUiBackend::checkForUpdates()
{
    notWired("checkForUpdates");
    co_return {};
}

Task<> RegistryUiBackend::installUpdate()
{
    notWired("installUpdate");
    co_return;
}

std::shared_ptr<NotificationService> RegistryUiBackend::notifications()
{
    notWired("notifications");
}

} // namespace orvane::ui
