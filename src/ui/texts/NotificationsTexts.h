/*
 * Wording for a page with an active and a history tab, clear actions and relative ages. Several
 * entries are fragments to be set around a number, so their spaces and brackets are part of the
 * text.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// The notifications page speaks English in both languages.
inline constexpr Text kNotificationsActiveTab = same("Active (");
inline constexpr Text kNotificationsHistoryTab = same("History (");
// Closes either tab title: "Active (", the number 3 and this bracket give "Active (3)".
inline constexpr Text kNotificationsTabClose = same(")");
inline constexpr Text kNotificationsNoActive = same("No active notifications");
inline constexpr Text kNotificationsNoActiveHint = same("Notifications will appear here when available");
inline constexpr Text kNotificationsNoHistory = same("No notification history");
inline constexpr Text kNotificationsClearNonPersistent = same("Clear Non-Persistent");
inline constexpr Text kNotificationsClearAll = same("Clear All");
inline constexpr Text kNotificationsClearHistory = same("Clear History");
inline constexpr Text kNotificationsJustNow = same("Just now");
// Starts with a space because the number stands in front, as in "5 minutes ago".
inline constexpr Text kNotificationsMinutesAgo = same(" minutes ago");
inline constexpr Text kNotificationsHoursAgo = same(" hours ago");
inline constexpr Text kNotificationsDaysAgo = same(" days ago");

} // namespace orvane::ui::texts
