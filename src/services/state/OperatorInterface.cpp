#include "services/state/OperatorInterface.h"

#include "orvane/BuildSettings.h"

#include <QDebug>

#include <stdexcept>

namespace orvane {
namespace {
std::shared_ptr<OperatorInterface>& slot()
{
    static std::shared_ptr<OperatorInterface> ui = std::make_shared<HeadlessOperatorInterface>();
    return ui;
}
} // namespace

std::shared_ptr<OperatorInterface> OperatorInterface::current()
{
    return slot();
}

void OperatorInterface::setCurrent(std::shared_ptr<OperatorInterface> ui)
{
    slot() = ui ? std::move(ui) : std::make_shared<HeadlessOperatorInterface>();
}

Task<> WindowManagerService::initialize()
{
    qInfo("WindowManagerService: main window and tray icon are not available in this build");
    co_return;
}

WindowManagerService& WindowManagerService::instance()
{
    static WindowManagerService manager;
    return manager;
}

bool UpdateService::isEnabled() const
{
    return std::string_view(build::kUpdateFeedUrl).size() > 0;
}

Task<> UpdateService::initialize()
{
    throw std::runtime_error("application updates are not available in this build");
    co_return;
}

} // namespace orvane
