#pragma once

#include "ui/shell/Theme.h"

#include <QColor>

#include <optional>

namespace orvane::ui {

// The status a status row or a service tile is drawn in.
enum class ServiceStatus { active, inactive, warning, debug };

inline QColor serviceStatusColor(ServiceStatus status)
{
    const StatusColors& colors = ThemeManager::current().status;
    switch (status) {
    case ServiceStatus::active:
        return colors.success;
    case ServiceStatus::warning:
        return colors.warning;
    case ServiceStatus::inactive:
        return colors.error;
    case ServiceStatus::debug:
        return QColor::fromRgba(0xFFFF9800);
    }
    return colors.error;
}

// The fill of a row or tile: its status's colour; without one, success when active, else error.
inline QColor statusFillColor(bool isActive, std::optional<ServiceStatus> status)
{
    if (status)
        return serviceStatusColor(*status);
    const StatusColors& colors = ThemeManager::current().status;
    return isActive ? colors.success : colors.error;
}

} // namespace orvane::ui
