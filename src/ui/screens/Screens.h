#pragma once

#include "async/Async.h"

class QMenu;
class QWidget;

namespace orvane {
struct AppScreenState;
}

namespace orvane::ui {

// What the main shell is made of; each screen is built in its own folder.

// The app root: the window's first content, with the start-up screen.
QWidget* createAppRoot();

// The Home tab's service status panel; it follows the application state itself.
QWidget* createAppStatus();
// The Notifications tab.
QWidget* createNotificationsPage();
// The About tab; it reloads its reader list each time it is shown.
QWidget* createAboutPage();
// The running program's version, build number and build id on one line.
QWidget* createVersionLabel();

// The app bar's menus and buttons. appBar is the widget whose presence tells a handler
// that its screen is still shown after a wait.
void fillActionsMenu(QMenu* menu, const AppScreenState& state, QWidget* appBar);
void fillLinksMenu(QMenu* menu, QWidget* appBar);
void startErrorLogExport(QWidget* appBar);

// The PIN row's flow: the attempts look-up, the PIN dialog, verification and the card's
// initialisation, with every message on the way.
Task<> startPinEntry(bool isPinEntered);

// Reads the E-SDC status and shows it in the SDC status sheet.
Task<> showSdcStatus();

} // namespace orvane::ui
