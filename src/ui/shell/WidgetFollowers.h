#pragma once

#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <vector>

namespace orvane::ui {

// Callbacks tied to widgets, run again on a change of the window as a whole (its theme, its
// language) while their widget lives. Main event loop only.
class WidgetFollowers final {
public:
    void add(QWidget* widget, std::function<void()> callback);
    // Runs the callback of every living widget; one added meanwhile waits for the next run.
    void runAll();

private:
    struct Follower {
        QPointer<QWidget> widget;
        std::function<void()> callback;
    };
    std::vector<Follower> m_list;
    std::size_t m_kept = 0;
};

} // namespace orvane::ui
