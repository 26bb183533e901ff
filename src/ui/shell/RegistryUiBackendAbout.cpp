/*
 * Supplies the facts and actions of the About page: version and build, the patch track and patch
 * download, and a description of the device. The patch calls share codePush, which asks the
 * registry anew on every call, while version, build settings and device data are read without a
 * service. Texts that may be blank pass through nonEmpty, so the page can tell a missing value
 * from an empty one.
 */
#include "orvane/BuildSettings.h"
#include "services/registry/ServiceRegistry.h"
#include "services/update/CodePushUpdateService.h"
#include "services/update/InstalledBuildService.h"
#include "ui/shell/RegistryUiBackend.h"

#include <QSysInfo>

namespace orvane::ui {
namespace {

std::shared_ptr<CodePushUpdateService> codePush()
{
    return ServiceRegistry::instance().get<CodePushUpdateService>();
}

std::optional<QString> nonEmpty(const QString& text)
{
    // Blank text counts as missing and other text is trimmed: "  " gives nullopt, " ab " gives
    // "ab".
    return text.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(text.trimmed());
}

} // namespace

Task<UiBackend::PackageVersion> RegistryUiBackend::packageVersion()
{
    const PackageInfo info = programPackageInfo();
    co_return PackageVersion{QString::fromStdString(info.version), QString::fromStdString(info.buildNumber)};
}

Task<std::optional<std::string>> RegistryUiBackend::installedBuildId()
{
    auto service = ServiceRegistry::instance().get<InstalledBuildService>();
    auto resolving = service->installedBuildId();
    co_return co_await resolving;
}

UiBackend::BuildSettings RegistryUiBackend::buildSettings()
{
    // The third value only tells whether a feed URL has any text; the URL itself is not passed on.
    return BuildSettings{QString::fromLatin1(build::kBuildId), QString::fromLatin1(build::kCommitId),
                         build::kUpdateFeedUrl[0] != '\0'};
}

bool RegistryUiBackend::isCodePushAvailable()
{
    return codePush()->isAvailable();
}

Task<bool> RegistryUiBackend::isStagingTrack()
{
    // The handle stays in the coroutine frame, so the service outlives the wait even if the
    // registry replaces it.
    auto service = codePush();
    auto reading = service->isStagingTrack();
    co_return co_await reading;
}

Task<> RegistryUiBackend::setStagingTrack(bool staging)
{
    auto service = codePush();
    auto storing = service->setStagingTrack(staging);
    co_await storing;
}

Task<bool> RegistryUiBackend::checkForPatch()
{
    auto service = codePush();
    auto checking = service->checkForUpdate();
    co_return co_await checking;
}

Task<> RegistryUiBackend::downloadPatch()
{
    auto service = codePush();
    auto downloading = service->downloadUpdate();
    co_await downloading;
}

std::optional<int> RegistryUiBackend::currentPatchNumber()
{
    return codePush()->currentPatchNumber();
}

// This system's counterpart of the Windows device information: the distribution's name as
// the product, the kernel as the operating system and the machine id as the identifier.
Task<UiBackend::DeviceInfo> RegistryUiBackend::deviceInfo()
{
    DeviceInfo info;
    info.model = nonEmpty(QSysInfo::prettyProductName());
    const QString kernel = QSysInfo::kernelType();
    if (!kernel.isEmpty()) {
        // "linux" becomes "Linux", followed by the kernel version and the processor architecture
        // in brackets. With an empty kernel name the field is left unset rather than filled with
        // the remaining parts.
        info.operatingSystem = kernel.left(1).toUpper() + kernel.mid(1) + QLatin1Char(' ') + QSysInfo::kernelVersion()
            + QStringLiteral(" (") + QSysInfo::currentCpuArchitecture() + QLatin1Char(')');
    }
    // The machine id can be empty where the system offers none; nonEmpty then leaves the serial
    // number without a value.
    info.serialNumber = nonEmpty(QString::fromLatin1(QSysInfo::machineUniqueId()));
    co_return info;
}

} // namespace orvane::ui
