/*
 * Checks the two lists NotificationService keeps: the active notifications, one of each kind, and
 * a history of at most a hundred. Notifications are shown directly or derived from card status
 * updates, and listeners are called synchronously after a change. Time comes from a manual
 * scheduler whose clock gives both the ids and the window for repeated messages, so tests advance
 * it by a millisecond where they need different ids. The fixture's listener counts the
 * announcements, and many checks compare that count with the lists.
 */
#include "services/state/NotificationService.h"

#include "support/ManualScheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace text = notification_text;

std::vector<std::string> messagesOf(const std::vector<AppNotification>& list)
{
    std::vector<std::string> out;
    for (const auto& n : list)
        out.push_back(n.message);
    return out;
}

class NotificationServiceTest : public ::testing::Test {
protected:
    // Members are initialized in the order of their declaration, so service and changes exist
    // before the listener is added. For the same reason the subscription is destroyed before the
    // service.
    NotificationServiceTest() : m_listener(service.addListener([this] { ++changes; })) {}

    std::vector<std::string> active() const { return messagesOf(service.activeNotifications()); }
    std::vector<std::string> history() const { return messagesOf(service.history()); }

    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    NotificationService service{scheduler};
    int changes = 0;

private:
    Subscription m_listener;
};

TEST_F(NotificationServiceTest, NotificationCarriesTheCreationTime)
{
    scheduler->manualClock().set(*DateTime::parse("2024-05-01T10:00:00.123456Z"));
    service.showNotification("hello", NotificationType::readyToSign);

    const auto list = service.activeNotifications();
    ASSERT_EQ(list.size(), 1u);
    // The id is the creation time in whole milliseconds; the 456 microseconds are dropped.
    EXPECT_EQ(list[0].id, "1714557600123");
    // The creation time is kept as local time: 10:00 UTC is 12:00 at two hours ahead.
    EXPECT_FALSE(list[0].createdAt.isUtc());
    EXPECT_EQ(list[0].createdAt.hour(), 12) << "Belgrade summer time";
    EXPECT_TRUE(list[0].persistent);
    EXPECT_EQ(changes, 1);
}

TEST_F(NotificationServiceTest, SameKindTwiceLeavesOnlyTheNewerOne)
{
    service.showNotification("first", NotificationType::readyToSign);
    scheduler->advance(1ms);
    service.showNotification("second", NotificationType::readyToSign);

    // The newer notification replaces the older of its kind among the active ones, while the
    // history keeps both since the texts differ.
    EXPECT_THAT(active(), ElementsAre("second"));
    EXPECT_THAT(history(), ElementsAre("first", "second"));
    EXPECT_EQ(changes, 2) << "the replacement is not announced on its own";
}

TEST_F(NotificationServiceTest, HistoryKeepsARepeatedMessageOnceWithinFiveSeconds)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;
        std::string secondMessage;
        std::size_t historySize;
    };
    // The window is open at its end: 4999 ms still counts as a repeat, 5000 ms does not. A
    // negative gap is not a repeat either, so a clock set back cannot swallow a message.
    const Case cases[] = {
        {"same message at once", 0ms, "m", 1},
        {"same message after 4.999 s", 4999ms, "m", 1},
        {"same message after 5 s", 5000ms, "m", 2},
        {"other message at once", 0ms, "other", 2},
        {"same message after the clock went back", -1000ms, "m", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearAll();
        const DateTime start = scheduler->manualClock().nowUtc();
        service.showNotification("m", NotificationType::smartCardMissing);
        // The gap is in milliseconds and the clock in microseconds, so 4999 ms moves it by
        // 4,999,000.
        scheduler->manualClock().set(DateTime::utcFromMicros(start.epochMicros() + c.gap.count() * 1000));
        service.showNotification(c.secondMessage, NotificationType::smartCardMissing);
        EXPECT_EQ(service.history().size(), c.historySize);
        // The second notification becomes active even when the history skips it as a repeat.
        EXPECT_THAT(active(), ElementsAre(c.secondMessage));
        // Counted from the start of the case, so the clock is well past the window again, also
        // after the case that set it back.
        scheduler->manualClock().set(DateTime::utcFromMicros(start.epochMicros() + 60'000'000));
    }
}

TEST_F(NotificationServiceTest, HistoryDropsTheOldestBeyondOneHundred)
{
    std::vector<std::string> expected;
    // Shows 101 messages, n0 to n100, of which only n0 has to go. The clock stands still, so the
    // texts must differ or the repeat rule would drop them first.
    for (int i = 0; i <= 100; ++i) {
        service.showNotification("n" + std::to_string(i), NotificationType::readyToSign);
        if (i > 0)
            expected.push_back("n" + std::to_string(i));
    }
    EXPECT_THAT(history(), ElementsAreArray(expected));
}

TEST_F(NotificationServiceTest, NotificationsOfOneMillisecondShareAnIdAndGoTogether)
{
    // No time passes between the first two, so they get the same id. They are of different kinds,
    // otherwise the second would replace the first.
    service.showNotification("a", NotificationType::smartCardNotConfigured);
    service.showNotification("b", NotificationType::enterPinRequired);
    scheduler->advance(1ms);
    service.showNotification("c", NotificationType::readyToSign);
    const auto list = service.activeNotifications();
    ASSERT_EQ(list[0].id, list[1].id);
    changes = 0;

    service.removeNotification(list[0].id);
    EXPECT_THAT(active(), ElementsAre("c"));
    // Two notifications went, but in one removal, so listeners are told once.
    EXPECT_EQ(changes, 1);

    service.removeNotification("no-such-id");
    EXPECT_EQ(changes, 1) << "nothing removed, nothing announced";
}

TEST_F(NotificationServiceTest, CardStatusMomentsShowWhatTheOperatorExpects)
{
    const CardStatus inserted{.cardPresent = true, .configured = false, .pinEntered = false};
    const CardStatus removed{.cardPresent = false};
    const CardStatus readerLost{.cardPresent = false, .configured = false, .pinEntered = false};
    const CardStatus restarted{.cardPresent = false, .configured = false, .pinEntered = false, .readyToSign = false};
    // The card's presence is left out here, and the table expects no missing-card message from it:
    // an omitted field must not be read as false.
    const CardStatus pinVerified{.pinEntered = true, .readyToSign = true};
    const CardStatus pinFailed{.pinEntered = true, .readyToSign = false};
    struct Case {
        const char* name;
        std::vector<CardStatus> steps;
        std::vector<std::string> expected;
    };
    // Only the list after the last step is compared. Removing the card adds its message behind the
    // two earlier ones, and PIN entry withdraws all of these, so a failed verification ends with
    // an empty list. A restart states readyToSign = false, which withdraws the ready message.
    const Case cases[] = {
        {"inserted", {inserted}, {text::kSmartCardNotConfigured, text::kEnterPinRequired}},
        {"inserted, removed",
         {inserted, removed},
         {text::kSmartCardNotConfigured, text::kEnterPinRequired, text::kSmartCardMissing}},
        {"inserted, reader lost",
         {inserted, readerLost},
         {text::kSmartCardNotConfigured, text::kEnterPinRequired, text::kSmartCardMissing}},
        {"inserted, PIN verified", {inserted, pinVerified}, {text::kReadyToSign}},
        {"removed, PIN verification failed", {removed, pinFailed}, {}},
        {"PIN verified, services restarted", {inserted, pinVerified, restarted}, {text::kSmartCardMissing}},
        {"removed, inserted", {removed, inserted}, {text::kSmartCardNotConfigured, text::kEnterPinRequired}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearAll();
        for (const CardStatus& step : c.steps) {
            service.updateCardStatus(step);
            // Keeps the ids of separate steps apart.
            scheduler->advance(10ms);
        }
        EXPECT_THAT(active(), ElementsAreArray(c.expected));
    }
}

TEST_F(NotificationServiceTest, CardStatusWithdrawsTheInProgressKinds)
{
    for (NotificationType type : {NotificationType::auditTransferInProgress, NotificationType::firmwareUpdateInProgress,
                                  NotificationType::commandInProgress, NotificationType::timeForAudit}) {
        service.showNotification(toString(type), type);
        scheduler->advance(1ms);
    }
    // A kind outside the four above, which shows that a status update does not simply empty the
    // list.
    service.showNotification("kept", NotificationType::updateAvailable);
    scheduler->advance(1ms);

    // This status raises no message of its own, so what is left shows only the withdrawals.
    service.updateCardStatus({.cardPresent = true, .configured = true, .pinEntered = true});
    EXPECT_THAT(active(), ElementsAre("kept"));
}

TEST_F(NotificationServiceTest, DismissedNotificationReturnsWhenShownAgain)
{
    service.updateCardStatus({.cardPresent = false});
    service.removeNotification(service.activeNotifications().at(0).id);
    EXPECT_THAT(active(), IsEmpty());

    scheduler->advance(10ms);
    // The same status again, with no change between: the service must show the message anew and
    // not compare with the last status.
    service.updateCardStatus({.cardPresent = false});
    EXPECT_THAT(active(), ElementsAre(text::kSmartCardMissing));
}

TEST_F(NotificationServiceTest, ClearOperations)
{
    service.showNotification("a", NotificationType::smartCardMissing);
    scheduler->advance(1ms);
    service.showNotification("b", NotificationType::readyToSign);
    changes = 0;

    // Both notifications were shown with the default persistence, so there is nothing to clear and
    // nothing to announce.
    service.clearNonPersistent();
    EXPECT_THAT(active(), ElementsAre("a", "b"));
    EXPECT_EQ(changes, 0);

    service.clearActive();
    EXPECT_THAT(active(), IsEmpty());
    EXPECT_THAT(history(), ElementsAre("a", "b"));
    service.clearHistory();
    EXPECT_THAT(history(), IsEmpty());
    // One announcement from clearActive() and one from clearHistory().
    EXPECT_EQ(changes, 2);

    service.showNotification("c", NotificationType::smartCardNotConfigured);
    service.clearAll();
    EXPECT_THAT(active(), IsEmpty());
    EXPECT_THAT(history(), IsEmpty());
    // Showing "c" makes three, and clearAll() adds just one although it empties both lists.
    EXPECT_EQ(changes, 4);
}

TEST_F(NotificationServiceTest, DisposeSilencesEveryChange)
{
    service.showNotification("a", NotificationType::smartCardMissing);
    // Reset after the first notification, so any later count would come from a call made after
    // dispose().
    changes = 0;
    service.dispose();

    service.removeNotification(service.activeNotifications().at(0).id);
    EXPECT_THAT(active(), ElementsAre("a")) << "removal does nothing once disposed";
    service.clearAll();
    service.showNotification("b", NotificationType::readyToSign);
    int late = 0;
    // Adding a listener after dispose() is allowed, but it is not called either.
    Subscription sub = service.addListener([&] { ++late; });
    service.clearHistory();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(late, 0);
}

TEST_F(NotificationServiceTest, ListenersAreToldSynchronouslyAndAFailingOneDoesNotStopOthers)
{
    std::vector<std::vector<std::string>> seen;
    // Added before the reader, so the exception comes up while the reader still waits for its
    // turn.
    Subscription failing = service.addListener([] { throw std::runtime_error("listener fault"); });
    // Reads the service from inside the callback, so the new notification must already be in the
    // list by then.
    Subscription reader = service.addListener([&] { seen.push_back(active()); });

    service.showNotification("a", NotificationType::smartCardMissing);
    // The clock has not moved since the call, so the listener ran within showNotification()
    // itself.
    EXPECT_THAT(seen, ElementsAre(ElementsAre("a")));

    reader.cancel();
    service.clearActive();
    EXPECT_EQ(seen.size(), 1u);
    // The fixture's listener heard both changes, despite the throwing one and the cancelled
    // reader.
    EXPECT_EQ(changes, 2);
}

TEST(NotificationKinds, SeveritiesAndTextForms)
{
    struct Case {
        NotificationType type;
        NotificationSeverity severity;
        const char* text;
    };
    using T = NotificationType;
    using S = NotificationSeverity;
    // A kind added to the enum is checked only once it has a row here. The text form includes the
    // enum's name before the dot, and severities follow the same pattern below.
    const Case cases[] = {
        {T::smartCardMissing, S::critical, "NotificationType.smartCardMissing"},
        {T::smartCardNotConfigured, S::warning, "NotificationType.smartCardNotConfigured"},
        {T::enterPinRequired, S::warning, "NotificationType.enterPinRequired"},
        {T::readyToSign, S::success, "NotificationType.readyToSign"},
        {T::auditTransferInProgress, S::info, "NotificationType.auditTransferInProgress"},
        {T::firmwareUpdateInProgress, S::info, "NotificationType.firmwareUpdateInProgress"},
        {T::commandInProgress, S::info, "NotificationType.commandInProgress"},
        {T::timeForAudit, S::warning, "NotificationType.timeForAudit"},
        {T::certificateExpiringSoon, S::warning, "NotificationType.certificateExpiringSoon"},
        {T::taxCoreUnreachable, S::warning, "NotificationType.taxCoreUnreachable"},
        {T::signingLimitReached, S::critical, "NotificationType.signingLimitReached"},
        {T::secureElementLocked, S::critical, "NotificationType.secureElementLocked"},
        {T::auditCompleted, S::success, "NotificationType.auditCompleted"},
        {T::updateAvailable, S::info, "NotificationType.updateAvailable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(severityOf(c.type), c.severity) << c.text;
        EXPECT_EQ(toString(c.type), c.text);
    }
    EXPECT_EQ(toString(S::critical), "NotificationSeverity.critical");
    EXPECT_EQ(toString(S::success), "NotificationSeverity.success");
}

} // namespace
} // namespace orvane
