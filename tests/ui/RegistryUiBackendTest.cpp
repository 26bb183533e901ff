/*
 * Checks how the backend follows changes around it: services swapped in the registry, a restart
 * that succeeds or fails, and a folder picker that ends in different ways. The registry is one
 * shared instance, so the fixture empties it after each of its tests. The restart is passed to the
 * constructor here, and its outcome is watched through the servicesReplaced stream and the two
 * callbacks. Picker tests keep a coroutine suspended while the dialog is answered.
 */
#include "ui/shell/RegistryUiBackend.h"
#include "ui/shell/UiContext.h"

#include "services/registry/ServiceRegistry.h"
#include "services/state/NotificationService.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"
#include "ui/support/UiHarness.h"

#include <QFileDialog>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::test {
namespace {

class RegistryUiBackendTest : public ::testing::Test {
protected:
    void TearDown() override { ServiceRegistry::instance().reset(); }

    std::shared_ptr<ManualScheduler> scheduler = ManualScheduler::create();
};

TEST_F(RegistryUiBackendTest, EachCallReachesTheServiceRegisteredAtThatMoment)
{
    auto& registry = ServiceRegistry::instance();
    registry.reset();
    const auto first = std::make_shared<NotificationService>(scheduler);
    registry.registerLazy<NotificationService>([first] { return first; });
    ui::RegistryUiBackend backend;
    EXPECT_EQ(backend.notifications(), first);
    // Only the notification service was registered, so asking about the error log must report its
    // absence.
    EXPECT_FALSE(backend.isErrorLogRegistered());

    // A restart empties the registry and fills it again: the next call finds the new one.
    registry.reset();
    const auto second = std::make_shared<NotificationService>(scheduler);
    registry.registerLazy<NotificationService>([second] { return second; });
    EXPECT_EQ(backend.notifications(), second);
}

TEST_F(RegistryUiBackendTest, ASuccessfulRestartTellsTheScreensThatTheServicesWereReplaced)
{
    // Captured by reference, so flipping it later makes the same backend's next restart fail.
    bool fail = false;
    std::vector<std::string> progress;
    ui::RegistryUiBackend backend([&fail](RestartCallbacks callbacks) -> Task<> {
        callbacks.onProgress("step");
        if (fail) {
            callbacks.onError("broken");
            throw std::runtime_error("broken");
        }
        co_return;
    });
    int replaced = 0;
    Subscription listening = ui::UiContext::servicesReplaced().subscribe([&replaced](bool) { ++replaced; });
    const auto onProgress = [&progress](const std::string& text) { progress.push_back(text); };
    std::vector<std::string> errors;
    const auto onError = [&errors](const std::string& text) { errors.push_back(text); };

    runTask(backend.restartServices(onProgress, onError));
    // Events are processed before the count is read, so a queued delivery is included; after the
    // failed restart the same step would expose a late, unwanted announcement.
    QCoreApplication::processEvents();
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(progress, std::vector<std::string>{"step"});

    fail = true;
    // The failure reaches the caller twice, as the onError text and as the exception, and the
    // count stays at 1 from the first run.
    EXPECT_THROW(runTask(backend.restartServices(onProgress, onError)), std::runtime_error);
    QCoreApplication::processEvents();
    EXPECT_EQ(replaced, 1) << "a failed restart replaced nothing";
    EXPECT_EQ(errors, std::vector<std::string>{"broken"});

    // Without the program's restart there is nothing to call.
    ui::RegistryUiBackend unwired;
    // A backend built without a restart falls back on the static one, so this expects that no
    // other test left one set.
    EXPECT_THROW(runTask(unwired.restartServices(onProgress, onError)), std::logic_error);
}

// The folder picker is a non-modal dialog over the window, awaited through its signals:
// accepted, cancelled, or gone with the window.
TEST(RegistryUiBackendPickerTest, TheFolderPickerAnswersTheChoiceOrNone)
{
    UiHarness harness;
    QTemporaryDir folder;
    ui::RegistryUiBackend backend;
    enum class End { accept, reject, destroy };
    for (const End end : {End::accept, End::reject, End::destroy}) {
        // Empty until the coroutine resumes; afterwards the inner optional holds the folder, or
        // nothing when none was chosen.
        std::optional<std::optional<QString>> answer;
        auto pick = [&backend, &answer]() -> Task<> {
            auto picking = backend.pickExportFolder();
            answer = co_await picking;
        };
        auto picking = pick();
        harness.pump();
        // findChild ignores visibility, so a picker surviving from the previous round could be
        // mistaken for the new one.
        auto* dialog = harness.window().findChild<QFileDialog*>();
        ASSERT_NE(dialog, nullptr);
        if (end == End::accept) {
            dialog->setDirectory(folder.path());
            harness.pump();
            static_cast<QDialog*>(dialog)->accept();
        } else if (end == End::reject) {
            dialog->reject();
        } else {
            // Deleting the dialog calls neither accept() nor reject(), yet the waiting coroutine
            // must still resume, with no folder.
            delete dialog;
        }
        harness.pump();
        // The number names the round in a failure: 0 accept, 1 reject, 2 destroy.
        ASSERT_TRUE(answer.has_value()) << int(end);
        if (end == End::accept) {
            EXPECT_EQ(answer->value_or(QString()), QDir(folder.path()).absolutePath());
        } else {
            EXPECT_FALSE(answer->has_value()) << int(end);
        }
        harness.pump();
    }
    // Without a window there is nothing to pick with.
    ui::AppDialogs::navigatorKey() = nullptr;
    // This comes after the loop because the pickers above need the window; here the call must
    // finish by itself, with no dialog to answer.
    EXPECT_FALSE(runTask(backend.pickCommandFile()).has_value());
}

} // namespace
} // namespace orvane::test
