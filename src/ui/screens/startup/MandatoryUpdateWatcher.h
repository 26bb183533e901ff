#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"

#include <QWidget>

#include <chrono>

namespace orvane::ui {

// Shows its child (the main screen) unchanged and checks for a mandatory update once an
// hour, the first time an hour after it was created; one check at a time, so a slow check
// or an update dialog still open is never joined by a second one.
class MandatoryUpdateWatcher final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MandatoryUpdateWatcher)
public:
    static constexpr std::chrono::milliseconds kCheckPeriod{std::chrono::hours(1)};

    explicit MandatoryUpdateWatcher(QWidget* child, QWidget* parent = nullptr);

    QWidget* child() const { return m_child; }
    bool isChecking() const { return m_checking; }

private:
    void tick();
    Task<> check();

    QWidget* m_child;
    bool m_checking = false;
    TimerHandle m_timer; // cancelled with the watcher
};

} // namespace orvane::ui
