#include "services/env/EnvironmentContext.h"

#include <QFile>

#include <sys/stat.h>

namespace orvane {

namespace {

// One stat: QDir would clean and resolve the path first, on every status and invoice.
bool isDirectory(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

bool EnvironmentContext::isComplete() const
{
    return !uid.empty() && !rootDirectory.isEmpty() && isDirectory(rootDirectory) && !uidDirectory.isEmpty()
        && isDirectory(uidDirectory) && !verificationUrl.empty() && !taxRates.taxRateGroups.empty() && !mrc.empty();
}

bool EnvironmentContext::hasPin() const
{
    return secureElementInfo && secureElementInfo->pin && !secureElementInfo->pin->empty();
}

bool EnvironmentContext::isReadyToSign() const
{
    return isComplete() && hasPin();
}

} // namespace orvane
