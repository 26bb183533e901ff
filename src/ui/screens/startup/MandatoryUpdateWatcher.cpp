/*
 * Wraps a child widget and runs an update check from a timer, with m_checking letting a tick start
 * a check only when none is under way.
 */
#include "ui/screens/startup/MandatoryUpdateWatcher.h"

#include "services/errors/ErrorHandler.h"
#include "ui/screens/startup/UpdateRequiredDialog.h"
#include "ui/shell/UiContext.h"

#include <QPointer>
#include <QVBoxLayout>

namespace orvane::ui {

MandatoryUpdateWatcher::MandatoryUpdateWatcher(QWidget* child, QWidget* parent) : QWidget(parent), m_child(child)
{
    setObjectName(QStringLiteral("mandatoryUpdateWatcher"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_child);
    auto scheduler = uiScheduler();
    m_timer = scheduler->start(
        kCheckPeriod, [this] { tick(); }, true);
}

// A skipped tick is not made up for: with a check still open at the second hour, the next try
// comes at the third.
void MandatoryUpdateWatcher::tick()
{
    if (m_checking)
        return;
    spawn(check(), category::kInternal, "MandatoryUpdateWatcher.check");
}

Task<> MandatoryUpdateWatcher::check()
{
    // The watcher can be destroyed during the wait, so the flag is touched afterwards only through
    // this pointer.
    QPointer<MandatoryUpdateWatcher> self(this);
    m_checking = true;
    std::exception_ptr failure;
    try {
        auto checking = checkMandatoryUpdate(this, false);
        co_await checking;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        m_checking = false;
    // The failure goes on to the failure path of spawned work.
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace orvane::ui
