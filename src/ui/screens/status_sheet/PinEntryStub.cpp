// Placeholder until the screen is built.
#include "ui/screens/Screens.h"

#include <QLabel>

namespace orvane::ui {

QWidget* createAppRoot()
{
    return new QLabel(QStringLiteral("Orvane"));
}

} // namespace orvane::ui
