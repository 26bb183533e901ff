#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvane {

namespace detail {
// Runs fn on the main event loop after the current task.
inline void postToLoop(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}
} // namespace detail

// A listener's registration; cancelling (or destroying) it stops further deliveries,
// including those already queued.
class Subscription final {
public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<bool> alive) : m_alive(std::move(alive)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept
    {
        cancel();
        m_alive = std::move(other.m_alive);
        return *this;
    }
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (m_alive)
            *m_alive = false;
        m_alive.reset();
    }
    bool active() const { return m_alive && *m_alive; }

private:
    std::shared_ptr<bool> m_alive;
};

// A broadcast stream without replay: each listener gets the events emitted after it
// subscribed, delivered asynchronously in emit order.
template <typename T>
class Broadcast {
public:
    using Listener = std::function<void(const T&)>;

    Subscription subscribe(Listener listener)
    {
        auto alive = std::make_shared<bool>(true);
        m_listeners.push_back({alive, std::make_shared<Listener>(std::move(listener))});
        return Subscription(alive);
    }

    void publish(const T& value)
    {
        if (m_closed)
            return;
        prune();
        auto snapshot = m_listeners;
        detail::postToLoop([snapshot = std::move(snapshot), value] {
            for (const auto& entry : snapshot)
                if (*entry.alive)
                    (*entry.listener)(value);
        });
    }

    // No further events; current listeners are dropped.
    void close()
    {
        m_closed = true;
        for (auto& entry : m_listeners)
            *entry.alive = false;
        m_listeners.clear();
    }
    bool isClosed() const { return m_closed; }
    bool hasListeners()
    {
        prune();
        return !m_listeners.empty();
    }

protected:
    struct Entry {
        std::shared_ptr<bool> alive;
        std::shared_ptr<Listener> listener;
    };
    void prune()
    {
        std::erase_if(m_listeners, [](const Entry& e) { return !*e.alive; });
    }
    std::vector<Entry> m_listeners;
    bool m_closed = false;
};

// A stream that replays its latest value: a new listener first receives the latest
// value, then every later one.
template <typename T>
class ReplayValue : public Broadcast<T> {
public:
    explicit ReplayValue(T initial) : m_value(std::move(initial)) {}

    Subscription subscribe(typename Broadcast<T>::Listener listener)
    {
        Subscription sub = Broadcast<T>::subscribe(listener);
        auto entry = this->m_listeners.back();
        detail::postToLoop([entry, value = m_value] {
            if (*entry.alive)
                (*entry.listener)(value);
        });
        return sub;
    }

    void publish(const T& value)
    {
        m_value = value;
        Broadcast<T>::publish(value);
    }

    const T& value() const { return m_value; }

private:
    T m_value;
};

} // namespace orvane
