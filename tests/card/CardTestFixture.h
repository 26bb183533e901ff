#pragma once

#include "card/CardServiceDesktop.h"
#include "services/net/ConnectivityService.h"
#include "services/storage/SecureStorage.h"
#include "services/storage/SecureStorageService.h"
#include "support/FakePcsc.h"
#include "support/ManualScheduler.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

// True once the task has run to its end: for waiting on a task that returns nothing.
inline Task<bool> done(Task<> task)
{
    co_await task;
    co_return true;
}

// A machine without a network, so that error-log entries need no probe.
class OfflineConnectivity final : public ConnectivityService {
public:
    Task<bool> isOnline() override { co_return false; }
};

// A card that answers from a script, one answer per command, then 90 00.
inline FakePcsc::Card scriptedCard(std::vector<Bytes> answers)
{
    auto queue = std::make_shared<std::deque<Bytes>>(answers.begin(), answers.end());
    return [queue](const Bytes&) {
        if (queue->empty())
            return Bytes{0x90, 0x00};
        Bytes next = queue->front();
        queue->pop_front();
        return next;
    };
}

// PC/SC fake, virtual time (the monotonic clock follows it) and a store in memory.
class CardFixture : public ::testing::Test {
protected:
    // As few workers as the program has on the smallest machine (two), so that a card call
    // that keeps a worker while it waits shows here as it would on a two-core till.
    CardFixture() : m_workers(programWorkers()->maxThreadCount()) { programWorkers()->setMaxThreadCount(2); }
    ~CardFixture() override { programWorkers()->setMaxThreadCount(m_workers); }
    void TearDown() override { drain(); }

    // Lets every hung call go and waits until no fake call, no worker and no task started
    // by the test is left running, so that nothing touches the fixture once it is gone.
    // A generous real-time bound turns a stuck task into a failure instead of a hang.
    void drain()
    {
        pcsc->releaseAll();
        EXPECT_TRUE(waitUntil([this] { return idleAfterFlush(); }, 10s)) << "work still running at the end of the test";
    }
    // True when nothing runs now and nothing started while the posted events were handled.
    bool idle() const { return pendingTasksRunning() == 0 && pcsc->inFlight() == 0 && busyProgramWorkers() == 0; }
    bool idleAfterFlush()
    {
        if (!idle())
            return false;
        scheduler->flush(); // outcomes already delivered resume their coroutines here
        return idle();
    }
    // Waits until every fake call but the hung ones has returned and the events it posted
    // are handled: what is not done by then is waiting for the lock, a hang or a timer.
    void settle()
    {
        const auto quiet = [this] {
            const auto onlyHung = [this] {
                return pcsc->inFlight() == pcsc->hanging() && busyProgramWorkers() == pcsc->hanging();
            };
            if (!onlyHung())
                return false;
            scheduler->flush();
            return onlyHung();
        };
        ASSERT_TRUE(waitUntil(quiet));
    }

    CardServiceDesktop::StorageProvider storageProvider()
    {
        auto storage = secureStorage;
        return [storage] { return std::make_shared<SecureStorageService>(storage); };
    }
    CardServiceDesktop::MonotonicClock monotonic()
    {
        auto s = scheduler;
        return [s] {
            return std::chrono::steady_clock::time_point(std::chrono::microseconds(s->clock().nowUtc().epochMicros()));
        };
    }
    std::shared_ptr<CardServiceDesktop> makeBackend()
    {
        return std::make_shared<CardServiceDesktop>(pcsc, scheduler, storageProvider(), monotonic());
    }
    void storeReader(const std::string& name)
    {
        auto service = storageProvider()();
        Pending<bool> saved([](std::shared_ptr<SecureStorageService> s, std::string n) -> Task<bool> {
            co_await s->saveSelectedReader(std::move(n));
            co_return true;
        }(service, name));
        ASSERT_TRUE(saved.wait());
        saved.get();
    }
    std::optional<std::string> storedReader()
    {
        Pending<std::optional<std::string>> loaded(storageProvider()()->loadSelectedReader());
        EXPECT_TRUE(loaded.wait());
        return loaded.get();
    }

    std::shared_ptr<FakePcsc> pcsc = std::make_shared<FakePcsc>();
    std::shared_ptr<ManualScheduler> scheduler = ManualScheduler::create();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SecureStorage> secureStorage = std::make_shared<SecureStorage>(
        secrets, scheduler, [](std::string_view, std::string_view, std::string_view) {});

private:
    const int m_workers;
};

} // namespace orvane::test
