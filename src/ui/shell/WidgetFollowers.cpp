#include "ui/shell/WidgetFollowers.h"

namespace orvane::ui {

void WidgetFollowers::add(QWidget* widget, std::function<void()> callback)
{
    // Screens rebuild their parts often; the entries of widgets gone are dropped whenever
    // the list has doubled since the last look, so it stays about as long as the living.
    if (m_list.size() >= 2 * m_kept + 64) {
        std::erase_if(m_list, [](const Follower& f) { return !f.widget; });
        m_kept = m_list.size();
    }
    m_list.push_back({widget, std::move(callback)});
}

void WidgetFollowers::runAll()
{
    std::erase_if(m_list, [](const Follower& f) { return !f.widget; });
    const std::size_t count = m_list.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (m_list[i].widget) {
            // A copy: the callback may add followers, which can move the list.
            const std::function<void()> callback = m_list[i].callback;
            callback();
        }
    }
}

} // namespace orvane::ui
