/*
 * Drives two backend calls to their end: choosing a command file through Qt's file dialog and
 * restarting the services through a function the program supplies. The file choice is a coroutine
 * left suspended while the test pumps events, finds the dialog among the top-level widgets and
 * answers it by hand. The restart function is static, shared by all backends, so its test clears
 * it before and after use.
 */
#include "ActionsTestSupport.h"

#include "ui/shell/RegistryUiBackend.h"

#include "support/RunTask.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::test {
namespace {

// A dialog already answered but not yet deleted can still be listed, so only a visible one counts;
// null means none is open.
QFileDialog* openFileDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// The system's file dialog answers the waiting call without an event loop of its own.
TEST(RegistryUiBackendActionsTest, TheCommandFileChoiceResumesTheCallerWithThePathOrNothing)
{
    UiHarness ui;
    ui::RegistryUiBackend backend;
    QTemporaryDir media;
    const QString file = media.filePath(QStringLiteral("AB12CD34.commands"));
    QFile(file).open(QIODevice::WriteOnly);

    // The outer optional says whether the caller resumed, the inner one what it got: a cancelled
    // choice is an engaged outer holding nullopt, which differs from still waiting.
    std::optional<std::optional<QString>> chosen;
    const auto choose = [&]() -> Task<> {
        auto picking = backend.pickCommandFile();
        chosen = co_await picking;
    };
    auto first = choose();
    ui.pump();
    QFileDialog* dialog = openFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(dialog->windowModality(), Qt::NonModal);
    dialog->reject();
    ui.pump();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::nullopt);

    chosen.reset();
    auto second = choose();
    ui.pump();
    dialog = openFileDialog();
    ASSERT_NE(dialog, nullptr);
    // What the operator types into the name field.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(file);
    // QFileDialog declares accept() protected, so the call goes through the public QDialog one;
    // being virtual, it still runs the file dialog's own handling.
    static_cast<QDialog*>(dialog)->accept();
    ui.pump();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, file);
}

TEST(RegistryUiBackendActionsTest, TheRestartIsTheProgramsOwnAndFailsWithoutOne)
{
    UiHarness ui;
    ui::RegistryUiBackend backend;
    ui::RegistryUiBackend::setProgramRestart({});
    const auto noop = [](const std::string&) {};
    EXPECT_THROW(runTask(backend.restartServices(noop, noop)), std::logic_error);

    std::vector<std::string> steps;
    ui::RegistryUiBackend::setProgramRestart(
        [](std::function<void(const std::string&)> onProgress, std::function<void(const std::string&)>) -> Task<> {
            onProgress("Reinitializing services...");
            co_return;
        });
    runTask(backend.restartServices([&steps](const std::string& step) { steps.push_back(step); }, noop));
    EXPECT_EQ(steps, std::vector<std::string>{"Reinitializing services..."});
    ui::RegistryUiBackend::setProgramRestart({});
}

} // namespace
} // namespace orvane::test
