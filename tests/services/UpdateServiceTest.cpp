/*
 * Checks what the update service does with a feed, using a fetcher without network. FakeFetcher
 * records each address and then gives a body or a failure, at once or an hour later on virtual
 * time. makeService builds a service running 3.0.0+12 around it, and an empty address makes a
 * disabled service. The tests tell apart the mandatory check, which logs failures and publishes
 * its result, and the operator's check, which hands result or failure to its caller.
 */
#include "services/update/UpdateService.h"

#include "services/update/Appcast.h"
#include "support/LogCapture.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane {
namespace {

using test::runTask;

// The offered build 7 is lower than the running build 12, so the feed counts as newer only because
// 3.1.0 is compared with 3.0.0 first.
const std::string kFeed = std::string(R"(<rss xmlns:sparkle=")") + appcast_text::kSparkleNamespace
    + R"("><channel><item><enclosure sparkle:version="3.1.0+7"/></item></channel></rss>)";

// The feed as a test sets it: a body, or a failure.
class FakeFetcher final : public FeedFetcher {
public:
    Task<std::string> fetch(QString url) override
    {
        // Recorded before any wait or failure, so the list counts requests and not answers.
        urls.push_back(url.toStdString());
        // Without a scheduler the answer comes without a wait.
        if (scheduler)
            co_await scheduler->sleep(std::chrono::hours(1));
        // A failure takes precedence over the body.
        if (failure)
            throw std::runtime_error(*failure);
        co_return std::string(body); // a copy: QCoro moves from a plain lvalue of the task's type
    }
    std::string body = kFeed;
    std::optional<std::string> failure;
    std::vector<std::string> urls;
    // When set, the answer comes an hour later on its virtual time.
    std::shared_ptr<test::ManualScheduler> scheduler;
};

// The caller keeps its own pointer to the fetcher, so it can read the recorded addresses and
// change the answer later.
std::shared_ptr<UpdateService> makeService(std::shared_ptr<FakeFetcher> fetcher, const char* url = "https://x/feed")
{
    return std::make_shared<UpdateService>(QString::fromLatin1(url), std::move(fetcher), [] {
        return UpdateService::RunningVersion{"3.0.0", "12"};
    });
}

TEST(UpdateServiceTest, DisabledWithoutAFeedAddress)
{
    auto fetcher = std::make_shared<FakeFetcher>();
    auto service = makeService(fetcher, "");
    EXPECT_FALSE(service->isEnabled());
    EXPECT_EQ(runTask(service->checkForUpdate()), std::nullopt);
    EXPECT_EQ(runTask(service->checkMandatoryUpdate(true)), std::nullopt);
    EXPECT_EQ(runTask(service->checkForUpdates()), std::nullopt);
    // The three checks above ended before any request was made.
    EXPECT_TRUE(fetcher->urls.empty());
    try {
        runTask(service->installUpdate());
        // Reached only if the installation returns normally, which has to count as a failure here.
        FAIL() << "a disabled service installed";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), update_text::kDisabled);
    }
}

TEST(UpdateServiceTest, NewerItemIsAPendingUpdateAndIsPublished)
{
    auto fetcher = std::make_shared<FakeFetcher>();
    auto service = makeService(fetcher);
    std::vector<std::optional<PendingUpdate>> shown;
    const Subscription listening = service->mandatoryUpdate().subscribe([&](const auto& u) { shown.push_back(u); });
    test::LogCapture logs;
    const auto update = runTask(service->checkMandatoryUpdate(true));
    // Runs events before counting, so that a surplus publication would show up as a third entry.
    test::processEventsFor(std::chrono::milliseconds(50));
    const PendingUpdate expected{"3.0.0+12", "3.1.0+7"};
    EXPECT_EQ(update, expected);
    EXPECT_EQ(fetcher->urls, std::vector<std::string>{"https://x/feed"});
    EXPECT_TRUE(logs.contains("Mandatory update 3.0.0+12 -> 3.1.0+7 (autoInstall: true)"));
    ASSERT_EQ(shown.size(), 2u); // the initial none, then the update
    EXPECT_EQ(shown.back(), expected);
    EXPECT_EQ(service->mandatoryUpdate().value(), expected);
    // The hourly check of the main screen installs nothing and says so.
    test::LogCapture hourly;
    EXPECT_EQ(runTask(service->checkMandatoryUpdate(false)), expected);
    EXPECT_TRUE(hourly.contains("Mandatory update 3.0.0+12 -> 3.1.0+7 (autoInstall: false)"));
    EXPECT_FALSE(hourly.contains("(autoInstall: true)"));
}

TEST(UpdateServiceTest, StartUpCheckRunsInTheBackground)
{
    auto fetcher = std::make_shared<FakeFetcher>();
    // Holds the answer back for an hour, which makes the state between request and answer visible.
    fetcher->scheduler = test::ManualScheduler::create();
    auto service = makeService(fetcher);
    service->checkMandatoryUpdateInBackground(); // returns with the feed still owed
    // The request has already gone out when the call returns, but nothing is published yet.
    EXPECT_EQ(fetcher->urls.size(), 1u);
    EXPECT_EQ(service->mandatoryUpdate().value(), std::nullopt);
    fetcher->scheduler->advance(std::chrono::hours(1));
    EXPECT_EQ(service->mandatoryUpdate().value(), (PendingUpdate{"3.0.0+12", "3.1.0+7"}));

    // Shares the fetcher with the first service, so a request by the disabled one would raise the
    // count to 2.
    auto disabled = makeService(fetcher, "");
    disabled->checkMandatoryUpdateInBackground();
    EXPECT_EQ(fetcher->urls.size(), 1u);
}

TEST(UpdateServiceTest, FailedChecksAreLoggedAndAnsweredWithNone)
{
    // The first field names the row in the failure messages. A row without a failure hands its
    // body to the parser.
    const struct {
        const char* what;
        std::optional<std::string> failure;
        std::string body;
        const char* logged;
    } cases[] = {
        {"fetch fails", "the update feed did not answer within 15 s", "",
         "UpdateService: update check failed: the update feed did not answer within 15 s"},
        {"not XML", std::nullopt, "<rss><item>", "UpdateService: update check failed: the appcast is not XML"},
        {"no body", std::nullopt, "", "UpdateService: update check failed: the appcast is not XML"},
    };
    for (const auto& c : cases) {
        auto fetcher = std::make_shared<FakeFetcher>();
        fetcher->failure = c.failure;
        fetcher->body = c.body;
        auto service = makeService(fetcher);
        test::LogCapture logs;
        EXPECT_EQ(runTask(service->checkMandatoryUpdate(false)), std::nullopt) << c.what;
        EXPECT_TRUE(logs.contains(c.logged)) << c.what;
        // The failed check leaves the published value empty.
        EXPECT_EQ(service->mandatoryUpdate().value(), std::nullopt) << c.what;
        // The operator's own check is told of the failure.
        EXPECT_ANY_THROW(runTask(service->checkForUpdates())) << c.what;
    }
}

TEST(UpdateServiceTest, OperatorCheckAnswersTheCaller)
{
    auto fetcher = std::make_shared<FakeFetcher>();
    auto service = makeService(fetcher);
    EXPECT_EQ(runTask(service->checkForUpdates()), (PendingUpdate{"3.0.0+12", "3.1.0+7"}));
    EXPECT_TRUE(service->isInitialized());
    // The result goes to the caller alone. Unlike checkMandatoryUpdate, this check does not
    // publish it as a mandatory update.
    EXPECT_EQ(service->mandatoryUpdate().value(), std::nullopt);
}

TEST(UpdateServiceTest, InstallingIsLeftToThePackageManagerAndSaysSo)
{
    // The service has a feed address and is enabled, so this refusal is separate from the one for
    // a disabled service and has its own exception type.
    auto service = makeService(std::make_shared<FakeFetcher>());
    try {
        runTask(service->installUpdate());
        FAIL() << "an installation was reported as done";
    } catch (const UpdateInstallUnavailable& e) {
        EXPECT_STREQ(e.what(), update_text::kInstallByPackageManager);
    }
}

} // namespace
} // namespace orvane
