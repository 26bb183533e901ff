#pragma once

#include <QString>

class QLabel;

namespace orvane::ui {

// The width breakpoints every screen shares, in logical pixels.
inline constexpr int kMediumWidth = 600;    // from here: the side rail, padded and centred pages
inline constexpr int kExpandedWidth = 1200; // from here: the extended rail, the widest padding
inline constexpr int kMaxContentWidth = 900;

// The gap between the buttons of one row (a dialog's actions, a page's bar of buttons).
inline constexpr int kButtonGap = 8;

// How the shell navigates at a width: a bottom bar, a rail, or the extended rail (laid out
// like the rail).
enum class NavigationType { bottom, rail, railExtended };
NavigationType navigationTypeFor(int width);
// "NavigationType.bottom", ...
QString toString(NavigationType type);

// The size of a section title: the theme's small, medium or large title style.
enum class LabelSize { small, medium, large };
// "LabelSize.small", ...
QString toString(LabelSize size);
// The point size of the title style, from the window's base font.
double titlePointSize(LabelSize size);

// A section title in the title style of its size.
QLabel* createSubsectionTitle(const QString& text, LabelSize size = LabelSize::medium);

} // namespace orvane::ui
