/*
 * Builds a table of named recipes, where each recipe puts one screen, sheet or dialog on the
 * harness it is given. screens() makes only closures: no widget exists until show runs with a live
 * harness, so one entry can be replayed on harnesses that differ in theme or language. Shell
 * entries go through shellAt, sheets through sheet, and the dialogs through functions that start
 * the application's own dialog code and pump. The state and texts are fixed values, so two runs of
 * an entry differ only by what their harnesses differ in.
 */
#pragma once

// The screens and sheets of the window, each shown as a test sets it up: the live switches of
// theme and language build every one of them twice and compare.
#include "ui/StatusTestSupport.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/dialogs/PinEntryDialog.h"
#include "ui/screens/Screens.h"
#include "ui/screens/status/Sheets.h"
#include "ui/shell/HomeShell.h"
#include "ui/support/UiHarness.h"

#include "services/state/AppScreenState.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvane::test {

using namespace ui;

inline CertificateInfo sandboxCertificate()
{
    // The validity dates are not set here and keep the defaults of CertificateInfo.
    CertificateInfo info;
    info.commonName = "Test Shop 1";
    info.organization = "Test Shop d.o.o.";
    info.organizationalUnit = "Shop 1";
    info.serialNumber = "AB12CD34";
    info.extensions = {{"1.3.6.1.4.1.49952.5.2.6", "123456789"},
                       {"1.3.6.1.4.1.49952.5.2.5", "https://api.sandbox.taxcore.test"}};
    return info;
}

inline AppScreenState readyState()
{
    AppScreenState state;
    state.isCardPresent = true;
    state.isPinEntered = true;
    state.isInitialized = true;
    state.isConfigured = true;
    state.isServerRunning = true;
    // Each call allocates its own certificate, so states from separate calls share nothing.
    state.seCertInfo = std::make_shared<CertificateInfo>(sandboxCertificate());
    state.amount = "12.50 / 1000000.0";
    return state;
}

// A shell on the given tab, with three active notifications.
inline std::function<void(UiHarness&)> shellAt(int tab)
{
    // The state goes in before the shell is constructed, so the first build already sees a ready
    // card. The clock moves 1 ms before each notification because an id is the creation time in
    // milliseconds, and three different kinds are used because one notification per kind is
    // active.
    return [tab](UiHarness& ui) {
        ui.state().replaceState(readyState());
        auto* shell = new HomeShell;
        ui.setRootPage(shell);
        for (int i = 0; i < 3; ++i) {
            ui.scheduler().advance(std::chrono::milliseconds(1));
            ui.notifications().showNotification("notification " + std::to_string(i),
                                                i == 0       ? NotificationType::readyToSign
                                                    : i == 1 ? NotificationType::timeForAudit
                                                             : NotificationType::taxCoreUnreachable);
        }
        shell->selectTab(tab);
        ui.pump();
    };
}

inline std::function<void(UiHarness&)> sheet(std::function<QWidget*()> build)
{
    // The builder runs inside the closure, once per call and after the root page is set, so each
    // harness gets a new widget whose texts are made while that harness is live.
    return [build = std::move(build)](UiHarness& ui) {
        ui.setRootPage(new QWidget);
        openTestSheet(ui, build());
    };
}

inline void pinDialog(UiHarness& ui, int attempts, bool complete)
{
    ui.setRootPage(new QWidget);
    // The task is started and not awaited, since the dialog must still be open when this function
    // returns. The pump below lets the task get as far as opening its route.
    spawn(AppDialogs::showPinDialog(
              attempts, std::nullopt, [] {}, [](QString) {}),
          "test", "pin");
    ui.pump();
    // With no route open the lookup gives null, so the assertion below reports the failure instead
    // of a null pointer being followed. The assertion leaves only this function; the caller
    // carries on.
    auto* dialog = ui.topRoute() ? ui.topRoute()->findChild<PinEntryDialog*>() : nullptr;
    ASSERT_NE(dialog, nullptr);
    if (complete)
        ui.typeText(QStringLiteral("1234"), dialog->field());
    ui.pump();
}

// The error-log export's date-range dialog over an empty page.
inline void exportDialog(UiHarness& ui)
{
    auto* page = new QWidget;
    ui.setRootPage(page);
    startErrorLogExport(page);
    ui.pump();
}

struct Screen {
    const char* name;
    // Replaces the root page of the harness, so whatever was the root before is no longer what is
    // shown.
    std::function<void(UiHarness&)> show;
};

inline std::vector<Screen> screens()
{
    // The sheet's closure captures this text by value because it runs after screens() has
    // returned.
    const QString environment = QStringLiteral(
        "Organization: \nTaxCore Sandbox\n\nTime Zone: \nEurope/Belgrade\n\nEnvironment: Sandbox\nNTP Server: "
        "pool.ntp.org\n");
    return {
        {"home", shellAt(HomeShell::home)},
        {"notifications", shellAt(HomeShell::notifications)},
        {"about", shellAt(HomeShell::about)},
        {"sheet-card-readers", sheet([] {
             return buildCardReadersSheet({"ACS ACR39U", "Gemalto PC Twin"}, std::string("ACS ACR39U"), {}, {});
         })},
        {"sheet-card-info", sheet([] { return buildCardInfoSheet(readyState()); })},
        {"sheet-audit-info", sheet([] {
             return buildAuditInfoSheet(QStringLiteral("12.50 / 1000000.0"), true, QStringLiteral("05.03.2026. 14:07"));
         })},
        {"sheet-environment", sheet([environment] { return buildEnvironmentSheet(environment); })},
        {"sheet-tax-rates", sheet([] {
             return buildTaxRatesSheet(QStringLiteral("VAT (20.0000%) | Ђ\nNo VAT (0.0000%) | Г\n"),
                                       QStringLiteral("01.01.2026. 00:00"));
         })},
        {"sheet-not-initialized", sheet([] { return buildNotInitializedSheet(true); })},
        {"sheet-not-configured", sheet([] { return buildNotConfiguredSheet(false, true); })},
        {"sheet-sdc-service", sheet([] {
             return buildSdcServiceSheet(true, QStringLiteral("http://192.0.2.7:8080"),
                                         QStringLiteral("http://127.0.0.1:8080"), true, false);
         })},
        {"pin-dialog", [](UiHarness& ui) { pinDialog(ui, 3, false); }},
        {"pin-dialog-last-chance", [](UiHarness& ui) { pinDialog(ui, 1, true); }},
        {"error-log-date-range", exportDialog},
    };
}

} // namespace orvane::test
