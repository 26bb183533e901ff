// The pictures of the README (docs/images/): the window in one demo state that agrees with
// itself: a reader listed and selected with its card in it, the PIN entered, the card's
// amount shown, the services up, and the program's own version in the app bar.
#include "ui/dialogs/AppDialogs.h"
#include "ui/dialogs/PinEntryDialog.h"
#include "ui/shell/HomeShell.h"
#include "ui/support/UiHarness.h"

#include "orvane/BuildSettings.h"
#include "secure_element/Records.h"
#include "services/state/AppScreenState.h"
#include "services/state/NotificationService.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

const std::string kReader = "ACS ACR39U ICC Reader 00 00";

// Before the PIN the card is neither initialised nor configured for this run.
AppScreenState demoState(bool pinEntered)
{
    AppScreenState state;
    state.readers = {kReader};
    state.selectedReader = kReader;
    state.isCardPresent = true;
    state.isPinEntered = pinEntered;
    state.isInitialized = pinEntered;
    state.isConfigured = pinEntered;
    state.isServerRunning = true;
    CertificateInfo certificate;
    certificate.commonName = "Test Shop 1";
    certificate.organization = "Test Shop d.o.o.";
    certificate.serialNumber = "AB12CD34";
    certificate.extensions = {{"1.3.6.1.4.1.49952.5.2.6", "123456789"}};
    state.seCertInfo = std::make_shared<CertificateInfo>(certificate);
    state.amount = AmountStatus{125'000'000, 10'000'000'000, std::nullopt}.format();
    return state;
}

// The Home tab in the demo state, the services behind the tiles up (the audit service waits
// for the PIN: the TaxCore token is fetched with the card).
void showDemoHome(UiHarness& ui, bool pinEntered)
{
    FakeUiBackend& backend = ui.backend();
    backend.version = {QString::fromUtf8(build::kVersion), QString::fromUtf8(build::kBuildNumber)};
    backend.settings.buildId = QString::fromUtf8(build::kBuildId);
    backend.installedBuild = std::string(build::kBuildId);
    backend.readers = {kReader};
    backend.internetAccess = true;
    backend.localNetwork = true;
    backend.localIpAddress = "192.168.1.20";
    backend.serverUrl = "http://192.168.1.20:8080";
    backend.timeInfo = {TimeSyncStatus::ntp, 0, true};
    backend.validToken = pinEntered;
    ui.state().replaceState(demoState(pinEntered));
    if (pinEntered)
        ui.notifications().showNotification(notification_text::kReadyToSign, NotificationType::readyToSign);
    else
        ui.notifications().showNotification(notification_text::kEnterPinRequired, NotificationType::enterPinRequired);
    ui.setRootPage(new ui::HomeShell);
    backend.connectivityStream->publish({InterfaceKind::ethernet});
    ui.pump();
}

TEST(ReadmePicturesTest, TheHomeTabInSerbianShowsOneConsistentState)
{
    UiHarness ui(QStringLiteral("sr"), false);
    showDemoHome(ui, true);
    const QString text = ui.visibleText();
    const QString readerRow = QStringLiteral("Čitač povezan: ") + QString::fromStdString(kReader);
    EXPECT_TRUE(text.contains(readerRow)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("SE prisutan (AB12CD34)")));
    EXPECT_TRUE(text.contains(QStringLiteral("Iznos: ") + QString::fromStdString(*demoState(true).amount)));
    EXPECT_TRUE(text.contains(QStringLiteral("PIN unet - OK")));
    EXPECT_TRUE(text.contains(QStringLiteral("Inicijalizovano")));
    EXPECT_TRUE(text.contains(QStringLiteral("Konfigurisano")));
    EXPECT_TRUE(text.contains(QString::fromUtf8(build::kVersion) + QStringLiteral(" (")));
    ui.allowEnglish(readerRow);
    ui.grab(QStringLiteral("readme-home"));
}

TEST(ReadmePicturesTest, ThePinDialogOnItsLastAttemptInEnglishDark)
{
    UiHarness ui(QStringLiteral("en"), true);
    showDemoHome(ui, false);
    spawn(ui::AppDialogs::showPinDialog(
              1, std::nullopt, [] {}, [](QString) {}),
          "test", "pin");
    ui.pump();
    auto* dialog = ui.topRoute() ? ui.topRoute()->findChild<ui::PinEntryDialog*>() : nullptr;
    ASSERT_NE(dialog, nullptr);
    ui.typeText(QStringLiteral("1234"), dialog->field());
    EXPECT_NE(ui.button(QStringLiteral("Confirm")), nullptr);
    ui.grab(QStringLiteral("readme-pin"));
}

} // namespace
} // namespace orvane::test
