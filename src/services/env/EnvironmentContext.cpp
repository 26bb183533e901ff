#include "services/env/EnvironmentContext.h"

#include <QDir>

namespace orvane {

bool EnvironmentContext::isComplete() const
{
    return !uid.empty() && !rootDirectory.isEmpty() && QDir(rootDirectory).exists() && !uidDirectory.isEmpty()
        && QDir(uidDirectory).exists() && !verificationUrl.empty() && !taxRates.taxRateGroups.empty() && !mrc.empty();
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
