#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace orvane {
struct AppScreenState;
}

namespace orvane::ui {

// The information sheets of the status panel and of the SDC Service tile. Each is built
// from the values its opener passes and does not follow later changes; open it with
// AppDialogs::showSheet.

// The reader list with the selected reader marked. Choosing an entry closes the sheet first
// and then calls onSelect with its name; the refresh button calls onRefresh and leaves the
// sheet open as it is.
QWidget* buildCardReadersSheet(const std::vector<std::string>& readers, const std::optional<std::string>& selected,
                               std::function<void(QString)> onSelect, std::function<void()> onRefresh);
QWidget* buildCardInfoSheet(const AppScreenState& state);
// lastLimitReset: local time as "dd.MM.yyyy. HH:mm", none when unknown.
QWidget* buildAuditInfoSheet(const std::optional<QString>& amount, bool isAuditRequired,
                             const std::optional<QString>& lastLimitReset);
QWidget* buildEnvironmentSheet(const QString& environmentText);
QWidget* buildTaxRatesSheet(const QString& ratesText, const QString& validFromText);
QWidget* buildNotInitializedSheet(bool isPinEntered);
QWidget* buildNotConfiguredSheet(bool isInitialized, bool isPinEntered);
// The URLs and flags are absent or false while the server does not run.
QWidget* buildSdcServiceSheet(bool isServerRunning, std::optional<QString> networkUrl, std::optional<QString> localUrl,
                              bool internet, bool lan);

} // namespace orvane::ui
