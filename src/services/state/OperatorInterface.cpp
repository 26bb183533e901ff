/*
 * Keeps the process-wide operator interface in one function-local slot that current and setCurrent
 * share, and provides a headless window manager whose initialize only logs.
 */
#include "services/state/OperatorInterface.h"

#include <QDebug>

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
    // Null restores a fresh headless interface, so current never returns null.
    slot() = ui ? std::move(ui) : std::make_shared<HeadlessOperatorInterface>();
}

Task<> WindowManagerService::initialize()
{
    qInfo("WindowManagerService: running without the main window and tray icon");
    co_return;
}

WindowManagerService& WindowManagerService::instance()
{
    static WindowManagerService manager;
    return manager;
}

} // namespace orvane
