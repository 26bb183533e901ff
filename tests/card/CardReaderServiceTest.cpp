/*
 * Tests the card service's command path against a fake PC/SC layer: the FIFO lock that lets one
 * exchange run at a time, and the error log entry that a refused or failed exchange leaves behind.
 * Commands go through the service to a scripted card, and the entries are read back from a real
 * log service kept in a temporary folder. The fixture puts that log in the global service
 * registry, so each test has to leave the registry reset. Errors are filed by separate tasks, so
 * log checks poll for them, while timeouts run on a virtual clock.
 */
#include "CardTestFixture.h"

#include "async/CommandLock.h"
#include "card/CardReaderService.h"
#include "services/errors/ErrorLogService.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gmock/gmock.h>

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using Op = FakePcsc::Op;

const std::string kReader = "ACS ACR39U 00 00";

// The lock handed from one holder to the next, in the order asked.
TEST(CommandLockTest, ServesRequestsInArrivalOrder)
{
    CommandLock lock;
    std::vector<int> order;
    // The lock and the log come in as parameters, not captures: a coroutine lambda's captures live
    // in the lambda object, not in the coroutine's frame.
    auto holder = [](CommandLock& l, std::vector<int>& log, int id) -> Task<bool> {
        CommandLock::Guard guard = co_await l.acquire();
        log.push_back(id);
        co_return true;
    };
    Pending<CommandLock::Guard> first(lock.acquire());
    // A free lock is granted at once, without waiting, so the two holders started next have to
    // queue.
    ASSERT_TRUE(first.done());
    Pending<bool> second(holder(lock, order, 2));
    Pending<bool> third(holder(lock, order, 3));
    EXPECT_EQ(lock.waiting(), 2u);
    QCoreApplication::sendPostedEvents(); // nothing posted may hand the held lock on
    EXPECT_TRUE(order.empty());
    first.take().release();
    // Waiting for the third is enough, since it can only get the lock after the second has logged
    // its id and dropped its guard.
    ASSERT_TRUE(third.wait());
    EXPECT_THAT(order, ElementsAre(2, 3));
    EXPECT_FALSE(lock.isHeld());
}

class CardReaderServiceTest : public CardFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(docs.isValid());
        auto s = scheduler;
        auto folder = docs.path();
        auto connectivity = std::make_shared<OfflineConnectivity>();
        errorLog = std::make_shared<ErrorLogService>(folder, connectivity, s,
                                                     [] { return std::optional<std::string>(); });
        auto log = errorLog;
        // The factory returns the fixture's own instance, so what is filed through the registry is
        // what entries() reads.
        ServiceRegistry::instance().registerLazy<ErrorLogService>([log] { return log; });
        pcsc->addReader(kReader);
        pcsc->insertCard(kReader, card);
        ASSERT_TRUE(Pending<bool>(done(service->selectReader(kReader))).wait());
    }
    void TearDown() override
    {
        drain(); // first: a running exchange may still file an error
        Pending<bool> disposed(done(errorLog->dispose()));
        EXPECT_TRUE(disposed.wait());
        ServiceRegistry::instance().reset();
        CardFixture::TearDown();
    }
    // get() rethrows a failed exchange, so tests that expect a failure, or must not wait yet, keep
    // their own Pending.
    ApduResponse transmit(Bytes command)
    {
        Pending<ApduResponse> response(service->transmit(std::move(command)));
        EXPECT_TRUE(response.wait());
        return response.get();
    }
    std::vector<ErrorLogEntry> entries()
    {
        // Entries stamped outside this one day are not found, so the test clock has to stay within
        // it.
        DateRange today{*DateTime::parse("2024-05-01T00:00:00"), *DateTime::parse("2024-05-01T23:59:59")};
        Pending<std::vector<ErrorLogEntry>> read(errorLog->getEntries(today));
        EXPECT_TRUE(read.wait());
        return read.done() ? read.get() : std::vector<ErrorLogEntry>();
    }
    // The entries once at least `expected` were filed (errors are filed by tasks of their
    // own), so that a missing one fails after the bound and an extra one is still seen.
    std::vector<ErrorLogEntry> logged(std::size_t expected)
    {
        std::vector<ErrorLogEntry> found;
        // The result is ignored on purpose: on a shortfall the last list read is returned and the
        // caller's size check fails.
        waitUntil([&] {
            found = entries();
            return found.size() >= expected;
        });
        return found;
    }

    QTemporaryDir docs;
    std::shared_ptr<ErrorLogService> errorLog;
    // Answers 63 C2 to a verify (INS 20), 6D 00 to a lone byte, 90 00 with the INS echoed otherwise.
    FakePcsc::Card card = [](const Bytes& command) {
        // Keeps command[1] from being read past the end. The lone byte {0x00} therefore ends as
        // status 6D00.
        if (command.size() < 2)
            return Bytes{0x6D, 0x00};
        if (command[1] == 0x20)
            return Bytes{0x63, 0xC2};
        // The echoed INS becomes the response data, so a test can tell which command an answer
        // belongs to.
        return Bytes{command[1], 0x90, 0x00};
    };
    std::shared_ptr<CardReaderService> service = std::make_shared<CardReaderService>(pcsc, scheduler, storageProvider(),
                                                                                     monotonic());
};

TEST(CardReaderTextsTest, InsAndStatusTexts)
{
    EXPECT_EQ(insText({0x00, 0xA4, 0x04, 0x00}), "0xA4");
    EXPECT_EQ(insText({0x00, 0x0b}), "0x0B");
    EXPECT_EQ(insText({0x00}), "n/a");
    EXPECT_EQ(insText({}), "n/a");
    EXPECT_EQ(statusText(ApduResponse({}, 0x6A, 0x80)), "6A80");
    EXPECT_EQ(statusText(ApduResponse({}, 0x00, 0x01)), "0001");
}

// Three exchanges, two entries: the successful select in between must add none.
TEST_F(CardReaderServiceTest, RefusalIsReturnedAndLoggedWithItsStatus)
{
    const ApduResponse response = transmit({0x00, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32});
    EXPECT_EQ(response.statusWord(), 0x63C2);
    EXPECT_TRUE(transmit({0x00, 0xA4, 0x04, 0x00}).isSuccess());
    // With no second byte there is no INS to name, which gives the "INS=n/a" message below.
    transmit({0x00});
    const auto entries = logged(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].category, "APDU_ERROR");
    EXPECT_EQ(entries[0].errorCode, "63C2");
    EXPECT_EQ(entries[0].message,
              "APDU command INS=0x20 failed with status 63C2 (" + apduErrorMessage(ApduResponse({}, 0x63, 0xC2)) + ")");
    EXPECT_EQ(entries[1].errorCode, "6D00");
    EXPECT_THAT(entries[1].message, ::testing::StartsWith("APDU command INS=n/a failed with status 6D00"));
}

TEST_F(CardReaderServiceTest, TransportFailureIsLoggedAndPassedOnUnchanged)
{
    // Fails one transmit only, so the exchange after it can show that the service recovered.
    pcsc->fail(Op::transmit, PcscApi::kRemovedCard, 1);
    Pending<ApduResponse> failed(service->transmit({0x00, 0xA4, 0x04, 0x00}));
    ASSERT_TRUE(failed.wait());
    std::string text;
    try {
        failed.get();
    } catch (const CardTransportError& e) {
        text = e.what();
    }
    // If nothing was thrown, text is still empty and this stops the test.
    ASSERT_THAT(text, ::testing::StartsWith("Failed to send command: "));
    EXPECT_FALSE(service->commandLock().isHeld());
    EXPECT_TRUE(transmit({0x00, 0xA4, 0x04, 0x00}).isSuccess());
    const auto entries = logged(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].errorCode, "0x80100069");
    // The log carries the caller's exception text whole, after a prefix naming the INS.
    EXPECT_EQ(entries[0].message, "APDU transport error for command INS=0xA4: " + text);
}

TEST_F(CardReaderServiceTest, ExchangesRunOneAtATimeInTheOrderAsked)
{
    pcsc->clearCalls();
    pcsc->hang(Op::transmit);
    Pending<ApduResponse> first(service->transmit({0x00, 0x01, 0x00, 0x00}));
    Pending<ApduResponse> second(service->transmit({0x00, 0x02, 0x00, 0x00}));
    Pending<ApduResponse> third(service->transmit({0x00, 0x03, 0x00, 0x00}));
    ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
    // Gives the second and third commands time to reach the card if the lock failed to stop them.
    settle();
    EXPECT_EQ(pcsc->hanging(), 1); // the others wait for the lock, not for the card
    pcsc->releaseHang(Op::transmit);
    ASSERT_TRUE(third.wait());
    EXPECT_EQ(first.get().data(), Bytes{0x01});
    EXPECT_EQ(second.get().data(), Bytes{0x02});
    EXPECT_EQ(third.get().data(), Bytes{0x03});
    std::vector<std::uint8_t> order;
    for (const Bytes& command : pcsc->transmitted())
        order.push_back(command[1]);
    EXPECT_THAT(order, ElementsAre(0x01, 0x02, 0x03));
}

TEST_F(CardReaderServiceTest, HeldOperationKeepsOtherExchangesOut)
{
    Pending<CommandLock::Guard> operation(service->beginOperation());
    ASSERT_TRUE(operation.wait());
    CommandLock::Guard guard = operation.take();
    // Asked for before both locked commands, yet it must run last: the expected order is A4, 20,
    // 09.
    Pending<ApduResponse> other(service->transmit({0x00, 0x09, 0x00, 0x00}));
    Pending<ApduResponse> select(service->transmitLocked(guard, {0x00, 0xA4, 0x04, 0x00}));
    ASSERT_TRUE(select.wait());
    Pending<ApduResponse> verify(service->transmitLocked(guard, {0x00, 0x20, 0x00, 0x01}));
    ASSERT_TRUE(verify.wait());
    settle();
    EXPECT_FALSE(other.done());
    guard.release();
    ASSERT_TRUE(other.wait());
    std::vector<std::uint8_t> order;
    for (const Bytes& command : pcsc->transmitted())
        order.push_back(command[1]);
    EXPECT_THAT(order, ElementsAre(0xA4, 0x20, 0x09));

    // Holding some guard is not enough: transmitLocked must refuse one that belongs to another
    // lock.
    CommandLock foreign;
    Pending<CommandLock::Guard> foreignGuard(foreign.acquire());
    const CommandLock::Guard foreignHeld = foreignGuard.take();
    Pending<ApduResponse> refused(service->transmitLocked(foreignHeld, {0x00, 0xA4, 0x04, 0x00}));
    ASSERT_TRUE(refused.wait());
    EXPECT_THROW(refused.get(), std::logic_error);
}

TEST_F(CardReaderServiceTest, HungExchangeReleasesTheLockAfterThirtySeconds)
{
    pcsc->hang(Op::transmit);
    Pending<ApduResponse> hung(service->transmit({0x00, 0xA4, 0x04, 0x00}));
    Pending<ApduResponse> next(service->transmit({0x00, 0x05, 0x00, 0x00}));
    // The call must already be hanging in the fake before the clock moves, so that the timeout
    // hits a running exchange.
    ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
    scheduler->advance(card_timing::kExchangeTimeout);
    ASSERT_TRUE(hung.wait());
    EXPECT_THROW(hung.get(), CardTransportError);
    // Released only once the failure was seen, so the timeout and not a late answer ends the first
    // exchange.
    pcsc->releaseHang(Op::transmit);
    ASSERT_TRUE(next.wait());
    // A late answer to the hung command would carry A4 here instead of 05.
    EXPECT_EQ(next.get().data(), Bytes{0x05});
    const auto entries = logged(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].errorCode, "CardExchangeTimeout");
}

TEST_F(CardReaderServiceTest, WithoutAnErrorLogNothingIsLogged)
{
    // Only the registration goes: the fixture still owns the log, so it can be read below.
    ServiceRegistry::instance().reset();
    EXPECT_EQ(transmit({0x00, 0x20, 0x00, 0x01}).statusWord(), 0x63C2);
    settle();
    // logged(0) is content with its first read, so the settle() above is what gives a stray entry
    // time to appear.
    EXPECT_TRUE(logged(0).empty()); // without an error log no task to file one is started
}

} // namespace
} // namespace orvane::test
