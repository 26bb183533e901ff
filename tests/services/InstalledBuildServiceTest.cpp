/*
 * Runs InstalledBuildService against an in-memory map and checks that the build id recorded at an
 * installation's first start is still the answer when later code carries another id. The service
 * gets the package info, the id of the running code and two closures bound to the Store, so a
 * second service over the same Store stands for the next start. A changed installation key makes
 * the service record again; a failed write is logged and answered with no id. The last test puts
 * CodePushUpdateService on a SecureStorage and checks that the track choice is kept while the
 * update calls find nothing.
 */
#include "services/update/InstalledBuildService.h"
#include "services/update/CodePushUpdateService.h"

#include "services/storage/SecureStorage.h"
#include "support/LogCapture.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// The secure store's values as plain texts, with a latency on virtual time and a switch
// to fail writes.
struct Store {
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    std::map<std::string, std::string> values;
    std::chrono::milliseconds latency{0};
    bool failWrites = false;
    // Counted after the sleep, so a read still waiting on virtual time is not in it yet.
    int reads = 0;

    InstalledBuildService::ReadValue reader()
    {
        // The closure holds a plain pointer to the Store, and a coroutine reads captures from the
        // closure object, not from its own frame. Store and service must therefore both outlive a
        // read that sleeps. The key is a by-value parameter, so the frame owns its copy.
        return [this](std::string key) -> Task<std::optional<std::string>> {
            if (latency.count() > 0)
                co_await scheduler->sleep(latency);
            ++reads;
            const auto it = values.find(key);
            // The explicit optional is needed because nullopt and a string have no common type for
            // the conditional. An absent key gives nullopt, a stored empty text gives an optional
            // holding "".
            co_return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    }
    InstalledBuildService::WriteValue writer()
    {
        return [this](std::string key, std::string value) -> Task<> {
            // Thrown inside the coroutine, so the service meets it through the task. The message
            // names the key, which lets the failure test see which write was tried.
            if (failWrites)
                throw std::runtime_error("Failed to store " + key + ": read-only");
            values[key] = value;
            co_return;
        };
    }
    // Each call builds a service that remembers nothing, so two calls on one Store act as two
    // starts of the app sharing only the stored values.
    std::shared_ptr<InstalledBuildService> service(PackageInfo info, std::string buildId = "20261029.06")
    {
        return std::make_shared<InstalledBuildService>([info] { return info; }, std::move(buildId), reader(), writer());
    }
};

const PackageInfo kInstalled{"3.0.0", "12", 1714550400000};

TEST(InstalledBuildServiceTest, InstallationKeyCarriesTheUpdateTimeWhenKnown)
{
    // With a known time, "3.0.0", "12" and the time are joined by "+" and "@". Without one the "@"
    // goes too, and the key depends on the version and build alone.
    EXPECT_EQ(InstalledBuildService::installationKey(kInstalled), "3.0.0+12@1714550400000");
    EXPECT_EQ(InstalledBuildService::installationKey({"3.0.0", "12", std::nullopt}), "3.0.0+12");
}

TEST(InstalledBuildServiceTest, FirstStartRecordsTheBuildAndLaterStartsKeepIt)
{
    Store store;
    EXPECT_EQ(runTask(store.service(kInstalled)->installedBuildId()), "20261029.06");
    EXPECT_EQ(store.values["installed_build_key"], "3.0.0+12@1714550400000");
    EXPECT_EQ(store.values["installed_build_id"], "20261029.06");

    // The same installation, running code that carries another id: the recorded id stays.
    EXPECT_EQ(runTask(store.service(kInstalled, "20270101.01")->installedBuildId()), "20261029.06");
    EXPECT_EQ(store.values["installed_build_id"], "20261029.06");

    // A new installation records the id of the code it runs.
    EXPECT_EQ(runTask(store.service({"3.0.1", "13", 1717200000000}, "20270101.01")->installedBuildId()), "20270101.01");
    // The key has to move along with the id, or the next start of 3.0.1 would again look like a
    // new installation.
    EXPECT_EQ(store.values["installed_build_key"], "3.0.1+13@1717200000000");
}

TEST(InstalledBuildServiceTest, EmptyStoredIdIsWrittenAgain)
{
    Store store;
    // The stored key equals installationKey(kInstalled), so only the empty id can cause the
    // rewrite: a matching key alone is not enough.
    store.values = {{"installed_build_key", "3.0.0+12@1714550400000"}, {"installed_build_id", ""}};
    EXPECT_EQ(runTask(store.service(kInstalled)->installedBuildId()), "20261029.06");
    EXPECT_EQ(store.values["installed_build_id"], "20261029.06");
}

TEST(InstalledBuildServiceTest, OverlappingCallersShareOneResolution)
{
    Store store;
    // Keeps the first resolution suspended in its first read while the second caller arrives; with
    // no latency the calls would not overlap.
    store.latency = 100ms;
    auto service = store.service(kInstalled);
    std::vector<std::optional<std::string>> answers;
    auto ask = [&]() -> Task<> {
        auto asking = service->installedBuildId();
        answers.push_back(co_await asking);
    };
    // Nothing awaits these two tasks, so they have to start when called and then wait for the
    // clock. They stay in locals until the answers are in.
    auto first = ask();
    auto second = ask();
    // One second covers the two reads of 100 ms even when they run one after the other. Two
    // separate resolutions would have made four reads.
    store.scheduler->advance(1s);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "20261029.06");
    EXPECT_EQ(answers[1], "20261029.06");
    EXPECT_EQ(store.reads, 2) << "one resolution: the key and the id read once";
    // The finished answer is remembered. Nobody advances the clock here, so a new read would still
    // be asleep on its 100 ms.
    runTask(service->installedBuildId());
    EXPECT_EQ(store.reads, 2);
}

TEST(InstalledBuildServiceTest, FailureIsLoggedAndAnsweredWithNone)
{
    Store store;
    store.failWrites = true;
    test::LogCapture logs;
    // The caller gets none even though the running code's id is known, because that id could not
    // be recorded.
    EXPECT_EQ(runTask(store.service(kInstalled)->installedBuildId()), std::nullopt);
    // The first half is the service's own text, the rest comes from writer(). It names the key
    // entry, so the key is written before the id.
    EXPECT_TRUE(logs.contains("Failed to resolve installed build ID: Failed to store installed_build_key: read-only"));
}

// The platform store in memory.
class MemorySecretStore final : public SecretStore {
public:
    Task<std::optional<std::string>> read(std::string key) override
    {
        const auto it = entries.find(key);
        co_return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    Task<> write(std::string key, std::string value) override
    {
        entries[key] = value;
        co_return;
    }
    Task<> remove(std::string key) override
    {
        entries.erase(key);
        co_return;
    }
    std::map<std::string, std::string> entries;
};

TEST(CodePushUpdateServiceTest, UnavailableButKeepsTheChosenTrack)
{
    auto scheduler = test::ManualScheduler::create();
    // Held here as well as by the service, so the test can read the stored track directly. The
    // callback with three arguments does nothing in this test.
    auto storage = std::make_shared<SecureStorage>(std::make_shared<MemorySecretStore>(), scheduler,
                                                   [](auto, auto, auto) {});
    CodePushUpdateService codePush(storage);
    EXPECT_FALSE(codePush.isAvailable());
    EXPECT_FALSE(std::string(CodePushUpdateService::unavailableReason()).empty());
    // With nothing stored the track is stable.
    EXPECT_FALSE(runTask(codePush.isStagingTrack()));
    EXPECT_EQ(runTask(codePush.currentTrack()), "stable");

    test::LogCapture logs;
    runTask(codePush.setStagingTrack(true));
    EXPECT_TRUE(logs.contains("Staging track enabled"));
    // The choice is stored as text, and currentTrack() then follows it although updates are
    // unavailable.
    EXPECT_EQ(runTask(storage->loadValue("quillet_staging_track")), "true");
    EXPECT_EQ(runTask(codePush.currentTrack()), "staging");

    EXPECT_FALSE(runTask(codePush.checkForUpdate()));
    EXPECT_TRUE(logs.contains("Quillet is not available in this build"));
    // Has to return normally without an update to fetch; updateAvailable() below is still false
    // afterwards.
    runTask(codePush.downloadUpdate());
    runTask(codePush.checkAtStartup());
    EXPECT_TRUE(logs.contains("No patch check at start-up: Quillet is not available in this build"));
    EXPECT_FALSE(codePush.updateAvailable());
    EXPECT_EQ(codePush.currentPatchNumber(), std::nullopt);

    runTask(codePush.setStagingTrack(false));
    EXPECT_TRUE(logs.contains("Staging track disabled"));
    EXPECT_FALSE(runTask(codePush.isStagingTrack()));
}

} // namespace
} // namespace orvane
