#pragma once

#include "async/Async.h"
#include "ui/texts/Text.h"

#include <QString>
#include <QUrl>

#include <vector>

namespace orvane::ui {

// One entry of the About tab's links menu; its value is an address, or "api_docs" for
// the local server's own API documentation.
struct LinkEntry {
    Text text;
    const char* icon;
    QString value;
};
std::vector<LinkEntry> linksMenuItems();

// Asks the system to open the address in its default browser; true when it took it.
bool openExternalUrl(const QUrl& url);

namespace main_app_bar {
// Opens the entry's address; a failure is only logged.
Task<> openLink(QString value);
} // namespace main_app_bar

} // namespace orvane::ui
