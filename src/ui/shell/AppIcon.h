#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace orvane::ui {

// The application's icon (256 × 256): the file app_icon.png beside the program (or in
// assets/icons/ beside it) when there is one, else the copy built into the program.
QString appIconPath();
QIcon appIcon();
QPixmap appIconPixmap(int size);

// The copy built into the program.
inline constexpr const char* kBuiltInAppIcon = ":/orvane/icons/app_icon.png";

} // namespace orvane::ui
