/*
 * Judges connectivity from the local interface list alone, without contacting any host, so true
 * does not prove that a server can be reached.
 */
#include "services/ConnectivityService.h"

#include <QNetworkInterface>

namespace orvane {

Task<bool> ConnectivityService::isOnline()
{
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (!iface.addressEntries().isEmpty())
            co_return true;
    }
    co_return false;
}

std::shared_ptr<ConnectivityService> ConnectivityService::processInstance()
{
    // Created on the first call; the language guarantees a single initialisation even when threads
    // race here.
    static const auto instance = std::make_shared<ConnectivityService>();
    return instance;
}

} // namespace orvane
