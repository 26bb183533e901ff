#include "CardTestFixture.h"

#include "secure_element/Apdu.h"

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using Op = FakePcsc::Op;

const std::string kReaderA = "ACS ACR39U 00 00";
const std::string kReaderB = "Gemalto PC Twin 01 00";

class CardServiceDesktopTest : public CardFixture {
protected:
    void initialize()
    {
        Pending<bool> done(run(backend->initialize()));
        ASSERT_TRUE(done.wait());
        done.get();
    }
    // Reader A with a card that answers 90 00, read and selected.
    void selectCardInReaderA()
    {
        pcsc->addReader(kReaderA);
        pcsc->insertCard(kReaderA, scriptedCard({}));
        initialize();
        Pending<bool> selected(run(backend->selectReader(kReaderA)));
        ASSERT_TRUE(selected.wait());
    }
    static Task<bool> run(Task<> task)
    {
        co_await task;
        co_return true;
    }
    std::vector<std::string> list()
    {
        Pending<std::vector<std::string>> names(backend->listReaders());
        EXPECT_TRUE(names.wait());
        return names.get();
    }
    void startMonitoring()
    {
        Pending<bool> done(run(backend->startMonitoring()));
        ASSERT_TRUE(done.wait());
        done.get();
    }
    // Moves virtual time on in steps, letting each tick run to its end (its PC/SC calls
    // take real time on their workers) before the next timer can fire.
    void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = 100ms)
    {
        for (auto done = 0ms; done < by; done += step) {
            scheduler->advance(std::min(step, by - done));
            ASSERT_TRUE(waitUntil([this] { return !backend->isPolling(); }));
        }
    }
    ApduResponse transmit(Bytes command)
    {
        Pending<ApduResponse> response(backend->transmit(std::move(command)));
        EXPECT_TRUE(response.wait());
        return response.get();
    }
    void record()
    {
        subscriptions.push_back(
            backend->cardInserted().subscribe([this](const std::string& n) { events.push_back("inserted " + n); }));
        subscriptions.push_back(
            backend->cardRemoved().subscribe([this](const std::string& n) { events.push_back("removed " + n); }));
        subscriptions.push_back(
            backend->readerConnected().subscribe([this](const std::string& n) { events.push_back("connected " + n); }));
        subscriptions.push_back(backend->readerDisconnected().subscribe(
            [this](const std::string& n) { events.push_back("disconnected " + n); }));
    }

    std::shared_ptr<CardServiceDesktop> backend = makeBackend();
    std::vector<Subscription> subscriptions;
    std::vector<std::string> events;
};

// ---- reader names ----

TEST(FilterReaderNamesTest, DropsHiddenReadersAndKeepsOrder)
{
    const std::vector<std::string> names = {"Reader 1", "Virtual *", "Windows Hello for Business 1", "WINDOWS HELLO x",
                                            "Reader 2"};
    EXPECT_THAT(filterReaderNames(names), ElementsAre("Reader 1", "Reader 2"));
}

TEST(CommandEndsWithLeTest, ReadsTheCommandsOwnLengthFields)
{
    const struct {
        Bytes command;
        bool endsWithLe;
    } cases[] = {
        {{0x00, 0xA4, 0x04, 0x00}, false},                         // case 1
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, true},                    // case 2
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, false},       // case 3: last byte is data
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, true},  // case 4
        {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, true},        // case 2 extended
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, false}, // case 3 extended
        {{0x00, 0xA4, 0x04, 0x00, 0x05, 0x01}, false},             // malformed
    };
    for (const auto& c : cases)
        EXPECT_EQ(commandEndsWithLe(c.command), c.endsWithLe) << maskedApduHex(c.command);
}

// ---- initialisation, listing, selection ----

TEST_F(CardServiceDesktopTest, InitializeWithoutReadersGivesEmptyListAndNoFailure)
{
    initialize();
    EXPECT_TRUE(backend->isInitialized());
    EXPECT_TRUE(backend->entries().empty());
    EXPECT_TRUE(list().empty());
}

TEST_F(CardServiceDesktopTest, PersistedReaderNotAttachedIsDeleted)
{
    storeReader("Gone Reader");
    pcsc->addReader(kReaderA);
    initialize();
    EXPECT_FALSE(backend->currentReader());
    EXPECT_FALSE(storedReader());
}

TEST_F(CardServiceDesktopTest, PersistedReaderAttachedIsSelected)
{
    storeReader(kReaderB);
    pcsc->addReader(kReaderA);
    pcsc->addReader(kReaderB);
    pcsc->addReader("Hidden *");
    initialize();
    EXPECT_EQ(backend->currentReader(), kReaderB);
    EXPECT_THAT(backend->entries(), ElementsAre(ReaderEntry{kReaderA, false}, ReaderEntry{kReaderB, false}));
}

TEST_F(CardServiceDesktopTest, ListIsCachedForUnderTwoSeconds)
{
    pcsc->addReader(kReaderA);
    EXPECT_THAT(list(), ElementsAre(kReaderA));
    pcsc->addReader(kReaderB);
    scheduler->advance(1900ms);
    EXPECT_THAT(list(), ElementsAre(kReaderA));
    EXPECT_EQ(pcsc->count(Op::list), 1);
    scheduler->advance(100ms);
    EXPECT_THAT(list(), ElementsAre(kReaderA, kReaderB));
    EXPECT_EQ(pcsc->count(Op::list), 2);
}

TEST_F(CardServiceDesktopTest, HangingListingReturnsTheCacheAfterThreeSeconds)
{
    pcsc->addReader(kReaderA);
    EXPECT_THAT(list(), ElementsAre(kReaderA));
    scheduler->advance(2s);
    pcsc->hang(Op::list);
    Pending<std::vector<std::string>> names(backend->listReaders());
    ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
    scheduler->advance(2999ms);
    EXPECT_FALSE(names.done());
    scheduler->advance(1ms);
    ASSERT_TRUE(names.wait());
    EXPECT_THAT(names.get(), ElementsAre(kReaderA));
    EXPECT_EQ(backend->cachedReaderNames(), std::vector<std::string>{kReaderA});
    // The abandoned listing ends on its worker and still releases its context.
    pcsc->releaseHang(Op::list);
    ASSERT_TRUE(waitUntil([this] { return pcsc->openContexts() == 0; }));
}

TEST_F(CardServiceDesktopTest, ListingFailureFallsBackToTheCache)
{
    EXPECT_TRUE(list().empty());
    pcsc->addReader(kReaderA);
    scheduler->advance(2s);
    EXPECT_THAT(list(), ElementsAre(kReaderA));
    scheduler->advance(2s);
    pcsc->fail(Op::list, 0x80100001);
    EXPECT_THAT(list(), ElementsAre(kReaderA));
    EXPECT_EQ(pcsc->openContexts(), 0);
}

TEST_F(CardServiceDesktopTest, SelectReaderChecksTheListAndPersists)
{
    pcsc->addReader(kReaderA);
    Pending<bool> missing(run(backend->selectReader("Nope")));
    ASSERT_TRUE(missing.wait());
    try {
        missing.get();
        FAIL() << "selecting an unknown reader succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to select reader: Reader not found: Nope");
    }
    Pending<bool> found(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(found.wait());
    found.get();
    EXPECT_EQ(backend->currentReader(), kReaderA);
    EXPECT_EQ(storedReader(), kReaderA);
}

TEST_F(CardServiceDesktopTest, WithOnlyOneReaderAllowedNoOtherIsListedConnectedOrSelected)
{
    const std::string kReaderC = "Virtual PCD 00 00";
    pcsc->addReader(kReaderA);
    pcsc->addReader(kReaderB);
    pcsc->insertCard(kReaderA, scriptedCard({}));
    pcsc->insertCard(kReaderB, scriptedCard({}));
    storeReader(kReaderA);
    backend->setOnlyReader(kReaderB);
    initialize();
    record();
    // A, first in the list, holds a card and is the stored choice: B is taken all the same.
    startMonitoring();
    EXPECT_EQ(backend->currentReader(), kReaderB);
    EXPECT_THAT(list(), ElementsAre(kReaderB));
    // A reader plugged in later, with a card, is left out too; B's card is polled.
    pcsc->addReader(kReaderC);
    pcsc->insertCard(kReaderC, scriptedCard({}));
    advance(7s);
    EXPECT_THAT(backend->entries(), ElementsAre(ReaderEntry{kReaderB, true}));
    EXPECT_THAT(events, ElementsAre("inserted " + kReaderB));
    Pending<bool> other(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(other.wait());
    EXPECT_THROW(other.get(), std::runtime_error);
    EXPECT_TRUE(transmit({0x00, 0xA4, 0x04, 0x00}).isSuccess());
    EXPECT_EQ(backend->currentReader(), kReaderB);

    int connectsToB = 0;
    for (const FakePcsc::Call& call : pcsc->calls()) {
        EXPECT_TRUE(call.reader.empty() || call.reader == kReaderB) << call.reader;
        connectsToB += call.op == Op::connect && call.reader == kReaderB;
    }
    EXPECT_GE(connectsToB, 3); // the start, the polls, the exchange
}

TEST_F(CardServiceDesktopTest, ServiceRestartReestablishesTheContextOnce)
{
    pcsc->addReader(kReaderA);
    pcsc->fail(Op::list, PcscApi::kNoService, 1);
    EXPECT_THAT(list(), ElementsAre(kReaderA));
    EXPECT_EQ(pcsc->count(Op::establish), 2);
    EXPECT_EQ(pcsc->openContexts(), 0);
}

// ---- polling ----

TEST_F(CardServiceDesktopTest, CardFoundAtStartThenRemovedWithinOnePeriod)
{
    pcsc->addReader(kReaderA);
    pcsc->insertCard(kReaderA, scriptedCard({}));
    initialize();
    record();
    startMonitoring();
    EXPECT_EQ(backend->currentReader(), kReaderA);
    EXPECT_TRUE(backend->anyCardPresent());
    waitUntil([this] { return !events.empty(); });
    EXPECT_THAT(events, ElementsAre("inserted " + kReaderA));

    pcsc->removeCard(kReaderA);
    advance(1s);
    EXPECT_THAT(events, ElementsAre("inserted " + kReaderA, "removed " + kReaderA));
    EXPECT_EQ(backend->currentReader(), kReaderA);
    EXPECT_FALSE(backend->anyCardPresent());

    // The next period is 3 s.
    pcsc->clearCalls();
    advance(2900ms);
    EXPECT_EQ(pcsc->count(Op::connect), 0);
    advance(100ms);
    EXPECT_EQ(pcsc->count(Op::connect), 1);
}

TEST_F(CardServiceDesktopTest, InsertionMovesSelectionOnlyWhenTheSelectedReaderIsEmpty)
{
    pcsc->addReader(kReaderA);
    pcsc->addReader(kReaderB);
    initialize();
    startMonitoring();
    Pending<bool> selected(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(selected.wait());
    record();

    pcsc->insertCard(kReaderB, scriptedCard({}));
    advance(3s);
    EXPECT_EQ(backend->currentReader(), kReaderB);
    pcsc->insertCard(kReaderA, scriptedCard({}));
    advance(1s);
    EXPECT_EQ(backend->currentReader(), kReaderB);
    waitUntil([this] { return events.size() == 2; });
    EXPECT_THAT(events, ElementsAre("inserted " + kReaderB, "inserted " + kReaderA));
}

TEST_F(CardServiceDesktopTest, UnpluggingTheSelectedReaderClearsSelectionWithoutRemovalEvent)
{
    pcsc->addReader(kReaderA);
    pcsc->insertCard(kReaderA, scriptedCard({}));
    initialize();
    startMonitoring();
    record();
    advance(5900ms); // the poll re-lists once the cache is 6 s old
    pcsc->removeReader(kReaderA);
    advance(100ms);
    waitUntil([this] { return !events.empty(); });
    EXPECT_THAT(events, ElementsAre("disconnected " + kReaderA));
    EXPECT_FALSE(backend->currentReader());
    EXPECT_TRUE(backend->entries().empty());
    EXPECT_TRUE(backend->anyCardPresent());
}

TEST_F(CardServiceDesktopTest, StoredReaderPluggedInIsRestoredAsSelection)
{
    storeReader(kReaderB);
    initialize();          // nothing attached: the stored choice is deleted ...
    storeReader(kReaderB); // ... and chosen again by the operator elsewhere
    startMonitoring();
    record();
    pcsc->addReader(kReaderB);
    advance(6s); // the poll re-lists once the cache is 6 s old
    ASSERT_TRUE(waitUntil([this] { return backend->currentReader().has_value(); }));
    EXPECT_EQ(backend->currentReader(), kReaderB);
    EXPECT_THAT(events, ElementsAre("connected " + kReaderB));
}

TEST_F(CardServiceDesktopTest, PresenceErrorOtherThanAbsenceKeepsTheCard)
{
    pcsc->addReader(kReaderA);
    pcsc->insertCard(kReaderA, scriptedCard({}));
    initialize();
    startMonitoring();
    record();
    const struct {
        std::uint32_t code;
        bool removed;
    } cases[] = {
        {0x80100004 /* sharing violation */, false}, {PcscApi::kTimeout, false}, {PcscApi::kNoSmartcard, true}};
    for (const auto& c : cases) {
        events.clear();
        pcsc->failConnect(kReaderA, c.code, 1);
        advance(1s);
        if (c.removed) {
            ASSERT_TRUE(waitUntil([this] { return !events.empty(); })) << std::hex << c.code;
        } else {
            settle(); // the tick is over: an event would have been posted by now
        }
        EXPECT_EQ(events.size(), c.removed ? 1u : 0u) << std::hex << c.code;
        EXPECT_EQ(backend->entries().front().cardPresent, !c.removed) << std::hex << c.code;
    }
}

TEST_F(CardServiceDesktopTest, UnreachableServiceCountsEachCardAsRemovedOnceAndItsReturnFindsThemAgain)
{
    pcsc->addReader(kReaderA);
    pcsc->addReader(kReaderB);
    pcsc->insertCard(kReaderA, scriptedCard({}));
    initialize();
    record();
    startMonitoring();
    ASSERT_TRUE(waitUntil([this] { return events.size() == 1; }));
    const struct {
        const char* name;
        Op op;
        std::uint32_t code;
        int times; // < 0: until the service is back
        bool removed;
    } cases[] = {
        {"not running", Op::establish, PcscApi::kNoService, -1, true},
        {"stopped", Op::establish, PcscApi::kServiceStopped, -1, true},
        {"gone between context and connect", Op::connect, PcscApi::kNoService, -1, true},
        {"restarted, bridged by a new context", Op::connect, PcscApi::kNoService, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        pcsc->fail(c.op, c.code, c.times);
        advance(10s); // ticks at 1 s, then 3 s without a card, and a re-listing that fails too
        settle();
        const std::vector<std::string> removed = {"removed " + kReaderA};
        EXPECT_EQ(events, c.removed ? removed : std::vector<std::string>());
        EXPECT_EQ(backend->anyCardPresent(), !c.removed);
        // The readers and the choice stay: only the cards are out of reach.
        EXPECT_THAT(backend->entries(), ElementsAre(ReaderEntry{kReaderA, !c.removed}, ReaderEntry{kReaderB, false}));
        EXPECT_EQ(backend->currentReader(), kReaderA);
        if (!c.removed)
            continue;
        pcsc->clearCalls();
        advance(3s);
        EXPECT_GE(pcsc->count(c.op), 1) << "polling stopped while the service was gone";
        pcsc->clearFailures();
        advance(3s);
        ASSERT_TRUE(waitUntil([this] { return events.size() == 2; }));
        EXPECT_EQ(events.back(), "inserted " + kReaderA);
        EXPECT_TRUE(backend->anyCardPresent());
    }
}

TEST_F(CardServiceDesktopTest, TicksAreSkippedDuringAnExchange)
{
    pcsc->addReader(kReaderA);
    pcsc->insertCard(kReaderA, scriptedCard({}));
    initialize();
    startMonitoring();
    pcsc->hang(Op::transmit);
    Pending<ApduResponse> response(backend->transmit({0x00, 0xA4, 0x04, 0x00}));
    ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
    pcsc->clearCalls();
    scheduler->advance(3s);
    settle();
    EXPECT_EQ(pcsc->count(Op::connect), 0);
    EXPECT_TRUE(backend->isBusy());
    pcsc->releaseHang(Op::transmit);
    ASSERT_TRUE(response.wait());
    EXPECT_FALSE(backend->isBusy());
}

// ---- transport ----

TEST_F(CardServiceDesktopTest, ResponsesAreCompletedByGetResponseAndResend)
{
    const Bytes caseTwo = {0x00, 0xB0, 0x00, 0x00, 0x00};
    const Bytes caseThree = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    const struct {
        const char* name;
        Bytes command;
        std::vector<Bytes> answers;
        std::vector<Bytes> sent;
        ApduResponse expected;
    } cases[] = {
        {"61 10",
         caseThree,
         {{0x61, 0x10}, {0x01, 0x02, 0x90, 0x00}},
         {caseThree, {0x00, 0xC0, 0x00, 0x00, 0x10}},
         ApduResponse({0x01, 0x02}, 0x90, 0x00)},
        {"chain",
         caseThree,
         {{0x01, 0x61, 0x01}, {0x02, 0x61, 0x02}, {0x03, 0x04, 0x90, 0x00}},
         {caseThree, {0x00, 0xC0, 0x00, 0x00, 0x01}, {0x00, 0xC0, 0x00, 0x00, 0x02}},
         ApduResponse({0x01, 0x02, 0x03, 0x04}, 0x90, 0x00)},
        {"6C resend",
         caseTwo,
         {{0x6C, 0x08}, {0x0A, 0x90, 0x00}},
         {caseTwo, {0x00, 0xB0, 0x00, 0x00, 0x08}},
         ApduResponse({0x0A}, 0x90, 0x00)},
        {"6C then 61",
         caseTwo,
         {{0x6C, 0x08}, {0x61, 0x01}, {0x0B, 0x90, 0x00}},
         {caseTwo, {0x00, 0xB0, 0x00, 0x00, 0x08}, {0x00, 0xC0, 0x00, 0x00, 0x01}},
         ApduResponse({0x0B}, 0x90, 0x00)},
        {"6C on data", caseThree, {{0x6C, 0x08}}, {caseThree}, ApduResponse({}, 0x6C, 0x08)},
        {"63 C2", caseThree, {{0x63, 0xC2}}, {caseThree}, ApduResponse({}, 0x63, 0xC2)},
    };
    pcsc->addReader(kReaderA);
    initialize();
    Pending<bool> selected(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(selected.wait());
    for (const auto& c : cases) {
        pcsc->insertCard(kReaderA, scriptedCard(c.answers));
        pcsc->clearCalls();
        EXPECT_EQ(transmit(c.command), c.expected) << c.name;
        EXPECT_EQ(pcsc->transmitted(), c.sent) << c.name;
        EXPECT_EQ(pcsc->openConnections(), 0) << c.name;
        EXPECT_EQ(pcsc->openContexts(), 0) << c.name;
    }
}

// After a first answer of 61 xx the card has run the command: a continuation that fails is
// a lost answer to read back, never the card's refusal, and the command is not sent again.
TEST_F(CardServiceDesktopTest, AContinuationThatFailsIsALostAnswerAndTheCommandIsNotSentAgain)
{
    const Bytes sign = {0x88, 0x13, 0x04, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00};
    const Bytes getResponse = {0x00, 0xC0, 0x00, 0x00, 0x10};
    const struct {
        const char* name;
        std::vector<Bytes> answers;
        std::optional<std::uint32_t> failure; // of the GET RESPONSE transmit
        std::optional<std::uint32_t> code;
    } cases[] = {
        // Another program's command between the pieces dropped what the card had pending.
        {"69 85 from the GET RESPONSE", {{0x61, 0x10}, {0x69, 0x85}}, std::nullopt, std::nullopt},
        {"a wrong length for the GET RESPONSE", {{0x61, 0x10}, {0x6C, 0x04}}, std::nullopt, std::nullopt},
        {"a GET RESPONSE answer without status", {{0x61, 0x10}, {0x01}}, std::nullopt, std::nullopt},
        {"the card reset under the GET RESPONSE", {{0x61, 0x10}}, PcscApi::kResetCard, PcscApi::kResetCard},
        {"pcscd gone under the GET RESPONSE", {{0x61, 0x10}}, PcscApi::kServiceStopped, PcscApi::kServiceStopped},
    };
    pcsc->addReader(kReaderA);
    initialize();
    Pending<bool> selected(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(selected.wait());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakePcsc::Card script = scriptedCard(c.answers);
        const auto failure = c.failure;
        auto pcscFake = pcsc;
        pcsc->insertCard(kReaderA, [script, failure, pcscFake](const Bytes& command) {
            if (failure)
                pcscFake->fail(Op::transmit, *failure, 1); // the next transmit: the GET RESPONSE
            return script(command);
        });
        pcsc->clearCalls();
        Pending<ApduResponse> response(backend->transmit(sign));
        ASSERT_TRUE(response.wait());
        try {
            response.get();
            ADD_FAILURE() << "a lost answer was returned as the card's";
        } catch (const CardTransportError& e) {
            EXPECT_EQ(e.kind(), CardTransportError::Kind::answerLost);
            EXPECT_EQ(e.pcscCode(), c.code);
            EXPECT_EQ(e.responseCode(), ResponseCode::seCommunicationFailed);
        }
        pcsc->clearFailures();
        EXPECT_EQ(pcsc->transmitted(), (std::vector<Bytes>{sign, getResponse}));
        EXPECT_EQ(pcsc->count(Op::connect), 1);
        EXPECT_EQ(pcsc->openConnections(), 0);
        EXPECT_EQ(pcsc->openContexts(), 0);
        EXPECT_FALSE(pcsc->transactionHolder(kReaderA));
        EXPECT_FALSE(backend->isBusy());
    }
}

TEST_F(CardServiceDesktopTest, EndlessChainFailsAfterFiftyPasses)
{
    pcsc->addReader(kReaderA);
    pcsc->insertCard(kReaderA, [](const Bytes&) { return Bytes{0x00, 0x61, 0x01}; });
    initialize();
    Pending<bool> selected(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(selected.wait());
    Pending<ApduResponse> response(backend->transmit({0x00, 0xB0, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(response.wait());
    EXPECT_THROW(response.get(), CardTransportError);
    EXPECT_EQ(pcsc->count(Op::transmit), 1 + card_timing::kMaxResponsePasses);
    EXPECT_FALSE(backend->isBusy());
}

TEST_F(CardServiceDesktopTest, SelectionIsRecoveredFromAReaderWithACard)
{
    pcsc->addReader(kReaderA);
    pcsc->addReader(kReaderB);
    pcsc->insertCard(kReaderB, scriptedCard({}));
    initialize();
    startMonitoring(); // finds the card in B and selects it
    ASSERT_EQ(backend->currentReader(), kReaderB);
    Pending<bool> reselect(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(reselect.wait());
    reselect.get();
    ASSERT_EQ(backend->currentReader(), kReaderA);
    // The selected reader, without a card, is unplugged: the poll that re-lists forgets
    // the selection, while B's entry keeps its card.
    pcsc->removeReader(kReaderA);
    advance(6s);
    ASSERT_FALSE(backend->currentReader());
    ASSERT_THAT(backend->entries(), ElementsAre(ReaderEntry{kReaderB, true}));
    backend->stopMonitoring(); // nothing selected: no card reset is started
    settle();
    pcsc->clearCalls();
    EXPECT_TRUE(transmit({0x00, 0xA4, 0x04, 0x00}).isSuccess());
    EXPECT_EQ(backend->currentReader(), kReaderB);
    const auto calls = pcsc->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].op, Op::connect);
    EXPECT_EQ(calls[1].reader, kReaderB);
}

TEST_F(CardServiceDesktopTest, NoReaderFailsAndClearsBusy)
{
    initialize();
    Pending<ApduResponse> response(backend->transmit({0x00, 0xA4, 0x04, 0x00}));
    ASSERT_TRUE(response.wait());
    try {
        response.get();
        FAIL();
    } catch (const CardTransportError& e) {
        EXPECT_STREQ(e.what(), "Failed to send command: No reader selected");
        EXPECT_EQ(e.responseCode(), ResponseCode::seCommunicationFailed);
    }
    EXPECT_FALSE(backend->isBusy());
}

TEST_F(CardServiceDesktopTest, FailuresStillDisconnectAndRelease)
{
    ASSERT_NO_FATAL_FAILURE(selectCardInReaderA());
    const struct {
        Op op;
        std::uint32_t code;
        int transmits;
    } cases[] = {
        {Op::transmit, PcscApi::kRemovedCard, 1},
        {Op::connect, PcscApi::kNoSmartcard, 0},
        {Op::transmit, PcscApi::kResetCard, 2}, // retried once
        {Op::establish, PcscApi::kServiceStopped, 2},
    };
    for (const auto& c : cases) {
        pcsc->clearCalls();
        pcsc->fail(c.op, c.code);
        Pending<ApduResponse> response(backend->transmit({0x00, 0xA4, 0x04, 0x00}));
        ASSERT_TRUE(response.wait());
        try {
            response.get();
            FAIL() << std::hex << c.code;
        } catch (const CardTransportError& e) {
            EXPECT_EQ(e.pcscCode(), c.code);
        }
        pcsc->clearFailures();
        EXPECT_EQ(pcsc->count(Op::transmit), c.op == Op::establish ? 0 : c.transmits) << std::hex << c.code;
        EXPECT_EQ(pcsc->openConnections(), 0) << std::hex << c.code;
        EXPECT_EQ(pcsc->openContexts(), 0) << std::hex << c.code;
        EXPECT_FALSE(backend->isBusy());
        EXPECT_TRUE(transmit({0x00, 0xA4, 0x04, 0x00}).isSuccess());
    }
}

TEST_F(CardServiceDesktopTest, AHeldConnectionServesEveryExchangeOfAnOperationAndClosesAtItsRelease)
{
    const Bytes select{0x00, 0xA4, 0x04, 0x00};
    const Bytes sign = {0x88, 0x13, 0x04, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00};
    pcsc->addReader(kReaderA);
    initialize();
    Pending<bool> selected(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(selected.wait());
    struct Case {
        const char* name;
        std::function<void()> fault;   // before the sign command
        bool resetAfterFirstPiece;     // the card resets right after its first answer to the sign
        bool signed_;                  // the sign's answer reaches the caller
        CardTransportError::Kind kind; // the failure when it does not
        int signsTransmitted;
        int signsSeen; // by the card
        int connects;
        int contexts;
    };
    const Case cases[] = {
        {"NoFault", [] {}, false, true, CardTransportError::Kind::other, 1, 1, 1, 1},
        // The card was reset under the open connection before the sign reached it: the sign
        // never ran, so it goes once more, on a new connection and transaction.
        {"ResetUnderTheConnection before the command", [this] { pcsc->resetCard(kReaderA); }, false, true,
         CardTransportError::Kind::other, 2, 1, 2, 2},
        // The reset came after the card's first piece: the card has signed, the answer is lost,
        // and the sign is never sent again; the operation goes on with a new connection.
        {"ResetUnderTheConnection after the first piece", [] {}, true, false, CardTransportError::Kind::answerLost, 1,
         1, 2, 2},
        // pcscd could not be reached as the call began: one new context, the sign once more.
        {"ServiceUnreachable", [this] { pcsc->fail(Op::transmit, PcscApi::kNoService, 1); }, false, true,
         CardTransportError::Kind::other, 2, 1, 2, 2},
        // pcscd went away under the call: the card may have the sign, which is never resent.
        {"ServiceLostUnderTheCall", [this] { pcsc->fail(Op::transmit, PcscApi::kCommError, 1); }, false, false,
         CardTransportError::Kind::answerLost, 1, 0, 2, 2},
        // Not a code that says the command stayed on this side: never resent either.
        {"ServiceStopped", [this] { pcsc->fail(Op::transmit, PcscApi::kServiceStopped, 1); }, false, false,
         CardTransportError::Kind::pcsc, 1, 0, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto signsSeen = std::make_shared<int>(0);
        const bool resetAfter = c.resetAfterFirstPiece;
        auto fake = pcsc;
        const FakePcsc::Card card = [signsSeen, resetAfter, fake, sign](const Bytes& command) {
            if (command != sign)
                return Bytes{0x90, 0x00};
            ++*signsSeen;
            if (resetAfter)
                fake->resetCard(kReaderA);
            return Bytes{0x61, 0x02};
        };
        pcsc->insertCard(kReaderA, card);
        pcsc->clearCalls();
        backend->holdConnection();
        EXPECT_TRUE(transmit(select).isSuccess());
        c.fault();
        Pending<ApduResponse> signing(backend->transmit(sign));
        ASSERT_TRUE(signing.wait());
        if (c.signed_) {
            EXPECT_TRUE(signing.get().isSuccess());
        } else {
            try {
                signing.get();
                ADD_FAILURE() << "the lost answer was returned";
            } catch (const CardTransportError& e) {
                EXPECT_EQ(e.kind(), c.kind);
            }
        }
        const auto transmitted = pcsc->transmitted();
        EXPECT_EQ(std::count(transmitted.begin(), transmitted.end(), sign), c.signsTransmitted);
        EXPECT_EQ(*signsSeen, c.signsSeen);
        EXPECT_TRUE(transmit(select).isSuccess());
        EXPECT_EQ(pcsc->openConnections(), 1);
        EXPECT_TRUE(pcsc->transactionHolder(kReaderA));
        backend->releaseConnection();
        settle();
        pcsc->clearFailures();
        EXPECT_EQ(pcsc->count(Op::connect), c.connects);
        EXPECT_EQ(pcsc->count(Op::establish), c.contexts);
        EXPECT_EQ(pcsc->count(Op::beginTransaction), c.connects);
        EXPECT_EQ(pcsc->openConnections(), 0);
        EXPECT_EQ(pcsc->openContexts(), 0);
        EXPECT_FALSE(pcsc->transactionHolder(kReaderA));
    }
    // A failure that is not a reset or the service's end fails the exchange and closes it.
    pcsc->insertCard(kReaderA, scriptedCard({}));
    backend->holdConnection();
    EXPECT_TRUE(transmit(select).isSuccess());
    pcsc->fail(Op::transmit, PcscApi::kRemovedCard, 1);
    Pending<ApduResponse> lost(backend->transmit(select));
    ASSERT_TRUE(lost.wait());
    EXPECT_THROW(lost.get(), CardTransportError);
    EXPECT_EQ(pcsc->openConnections(), 0);
    EXPECT_TRUE(transmit(select).isSuccess()); // a new connection for the rest of the operation
    backend->releaseConnection();
    settle();
    EXPECT_EQ(pcsc->openContexts(), 0);
}

// Another program's commands never land inside an operation: they wait for its end. A
// transaction that another program holds is waited for at most five seconds; after that the
// exchange fails as with a card in use elsewhere, and nothing reaches the card.
TEST_F(CardServiceDesktopTest, AnotherProgramsTransactionIsWaitedForWithinTheBound)
{
    const Bytes select{0x00, 0xA4, 0x04, 0x00};
    const Bytes foreign{0x88, 0x08, 0x04, 0x00, 0x00};
    auto seen = std::make_shared<std::vector<Bytes>>();
    std::mutex seenMutex;
    pcsc->addReader(kReaderA);
    pcsc->insertCard(kReaderA, [seen, &seenMutex](const Bytes& command) {
        std::lock_guard lock(seenMutex);
        seen->push_back(command);
        return Bytes{0x90, 0x00};
    });
    initialize();
    Pending<bool> selected(run(backend->selectReader(kReaderA)));
    ASSERT_TRUE(selected.wait());

    // Our operation first: the other program's command waits until the operation ends.
    const PcscApi::Context otherContext = pcsc->establishContext();
    const PcscApi::Connection other = pcsc->connect(otherContext, kReaderA, PcscApi::kProtocolT1);
    backend->holdConnection();
    EXPECT_TRUE(transmit(select).isSuccess());
    std::atomic<bool> otherAnswered = false;
    std::thread otherProgram([this, other, foreign, &otherAnswered] {
        pcsc->transmit(other, foreign);
        otherAnswered = true;
    });
    ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
    EXPECT_TRUE(transmit(select).isSuccess());
    backend->releaseConnection();
    EXPECT_TRUE(waitUntil([&otherAnswered] { return otherAnswered.load(); }));
    otherProgram.join();
    {
        std::lock_guard lock(seenMutex);
        EXPECT_EQ(*seen, (std::vector<Bytes>{select, select, foreign}));
        seen->clear();
    }
    settle();

    // The other program holds a transaction: ended within the bound, or held past it.
    const struct {
        const char* name;
        bool answered;
    } cases[] = {{"ended after 4 s", true}, {"held for 5 s", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc->beginTransaction(other);
        Pending<ApduResponse> waiting(backend->transmit(select));
        ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
        scheduler->advance(4s);
        ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
        EXPECT_FALSE(waiting.done());
        if (c.answered)
            pcsc->endTransaction(other, PcscApi::Disposition::leaveCard);
        else
            scheduler->advance(1s);
        ASSERT_TRUE(waiting.wait());
        if (c.answered) {
            EXPECT_TRUE(waiting.get().isSuccess());
        } else {
            try {
                waiting.get();
                ADD_FAILURE() << "sent while another program held the card";
            } catch (const CardTransportError& e) {
                EXPECT_EQ(e.kind(), CardTransportError::Kind::busy);
                EXPECT_EQ(e.pcscCode(), PcscApi::kSharingViolation);
                EXPECT_EQ(e.responseCode(), ResponseCode::seCommunicationFailed);
            }
            pcsc->endTransaction(other, PcscApi::Disposition::leaveCard);
        }
        settle();
        std::lock_guard lock(seenMutex);
        EXPECT_EQ(seen->size(), c.answered ? 1u : 0u);
        seen->clear();
        EXPECT_EQ(pcsc->openConnections(), 1); // the other program's alone
        EXPECT_EQ(pcsc->openContexts(), 1);
        EXPECT_FALSE(backend->isBusy());
    }
    pcsc->disconnect(other, PcscApi::Disposition::leaveCard);
    pcsc->releaseContext(otherContext);
}

TEST_F(CardServiceDesktopTest, HungExchangeFailsAfterThirtySeconds)
{
    ASSERT_NO_FATAL_FAILURE(selectCardInReaderA());
    pcsc->hang(Op::transmit);
    Pending<ApduResponse> hung(backend->transmit({0x00, 0xA4, 0x04, 0x00}));
    ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
    scheduler->advance(29s);
    EXPECT_FALSE(hung.done());
    scheduler->advance(1s);
    ASSERT_TRUE(hung.wait());
    try {
        hung.get();
        FAIL();
    } catch (const CardTransportError& e) {
        EXPECT_EQ(e.kind(), CardTransportError::Kind::timeout);
        EXPECT_EQ(e.responseCode(), ResponseCode::seCommunicationFailed);
    }
    EXPECT_FALSE(backend->isBusy());
    // The abandoned call ends on its worker, closes its connection, and its answer is dropped.
    pcsc->releaseHang(Op::transmit);
    ASSERT_TRUE(waitUntil([this] { return pcsc->openContexts() == 0; }));
    EXPECT_TRUE(transmit({0x00, 0xA4, 0x04, 0x00}).isSuccess());
    EXPECT_FALSE(backend->isBusy());
}

// An exchange of a held operation given up at its bound is over: when the hung call then ends
// with a code that would have the command sent again, nothing is sent or opened, and the
// operation's connection, context and transaction go once it has ended.
TEST_F(CardServiceDesktopTest, AnExchangeGivenUpAtItsBoundSendsNothingMoreAndLeavesNothingOpen)
{
    const Bytes select{0x00, 0xA4, 0x04, 0x00};
    const Bytes sign = {0x88, 0x13, 0x04, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00};
    ASSERT_NO_FATAL_FAILURE(selectCardInReaderA());
    for (const std::uint32_t end : {PcscApi::kResetCard, PcscApi::kNoService}) {
        SCOPED_TRACE(FakePcsc::describe(end));
        pcsc->clearCalls();
        backend->holdConnection();
        EXPECT_TRUE(transmit(select).isSuccess());
        pcsc->hang(Op::transmit);
        Pending<ApduResponse> hung(backend->transmit(sign));
        ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
        scheduler->advance(30s);
        ASSERT_TRUE(hung.wait());
        try {
            hung.get();
            ADD_FAILURE() << "the hung exchange answered";
        } catch (const CardTransportError& e) {
            EXPECT_EQ(e.kind(), CardTransportError::Kind::timeout);
        }
        pcsc->fail(Op::transmit, end, 1);
        pcsc->releaseHang(Op::transmit);
        backend->releaseConnection();
        settle();
        pcsc->clearFailures();
        const auto transmitted = pcsc->transmitted();
        EXPECT_EQ(std::count(transmitted.begin(), transmitted.end(), sign), 1);
        EXPECT_EQ(pcsc->count(Op::connect), 1);
        EXPECT_EQ(pcsc->openConnections(), 0);
        EXPECT_EQ(pcsc->openContexts(), 0);
        EXPECT_FALSE(pcsc->transactionHolder(kReaderA));
        EXPECT_TRUE(transmit(select).isSuccess());
        settle();
        EXPECT_EQ(pcsc->openContexts(), 0);
    }
}

// A card reset (monitoring stops, the card was removed) never cuts an operation that holds
// the card: it waits for the operation's end within the transaction bound, or is left out.
TEST_F(CardServiceDesktopTest, TheCardResetWaitsForTheOperationThatHoldsTheCard)
{
    const Bytes select{0x00, 0xA4, 0x04, 0x00};
    ASSERT_NO_FATAL_FAILURE(selectCardInReaderA());
    for (const bool endsInTime : {true, false}) {
        SCOPED_TRACE(endsInTime ? "the operation ends within the bound" : "the operation holds the card for 5 s");
        backend->holdConnection();
        EXPECT_TRUE(transmit(select).isSuccess());
        pcsc->clearCalls();
        Pending<bool> reset(run(backend->disconnectCard()));
        ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
        scheduler->advance(endsInTime ? 4s : 5s);
        if (endsInTime) {
            EXPECT_FALSE(reset.done());
            EXPECT_TRUE(transmit(select).isSuccess()); // on the card as the operation left it
        } else {
            ASSERT_TRUE(reset.wait());
        }
        backend->releaseConnection();
        ASSERT_TRUE(reset.wait());
        EXPECT_NO_THROW(reset.get());
        settle();
        const auto calls = pcsc->calls();
        const auto resetAt = std::find_if(calls.begin(), calls.end(), [](const FakePcsc::Call& call) {
            return call.op == Op::disconnect && call.disposition == PcscApi::Disposition::resetCard;
        });
        const auto endAt = std::find_if(calls.begin(), calls.end(),
                                        [](const FakePcsc::Call& call) { return call.op == Op::endTransaction; });
        ASSERT_NE(endAt, calls.end());
        if (endsInTime) {
            ASSERT_NE(resetAt, calls.end());
            EXPECT_LT(endAt - calls.begin(), resetAt - calls.begin());
        } else {
            EXPECT_EQ(resetAt, calls.end());
        }
        EXPECT_EQ(pcsc->openConnections(), 0);
        EXPECT_EQ(pcsc->openContexts(), 0);
    }
}

// Calls that wait for the card's transaction, given up on the loop but still waiting in the
// PC/SC service, never take the threads that our own operation needs to go on and to end.
TEST_F(CardServiceDesktopTest, CallsLeftWaitingForTheCardNeverStopTheOperationThatHoldsIt)
{
    const Bytes select{0x00, 0xA4, 0x04, 0x00};
    ASSERT_NO_FATAL_FAILURE(selectCardInReaderA());
    backend->holdConnection();
    EXPECT_TRUE(transmit(select).isSuccess());
    // More waits than the program has workers: resets and a presence check.
    Pending<bool> firstReset(run(backend->disconnectCard()));
    Pending<bool> secondReset(run(backend->disconnectCard()));
    Pending<bool> presence(run(backend->pollReaders()));
    ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 3; }));
    scheduler->advance(5s);
    ASSERT_TRUE(firstReset.wait());
    ASSERT_TRUE(secondReset.wait());
    // The operation goes on and ends; then the calls left waiting end too.
    EXPECT_TRUE(transmit(select).isSuccess());
    backend->releaseConnection();
    ASSERT_TRUE(presence.wait());
    settle();
    EXPECT_EQ(pcsc->hanging(), 0);
    EXPECT_EQ(pcsc->openConnections(), 0);
    EXPECT_EQ(pcsc->openContexts(), 0);
}

TEST_F(CardServiceDesktopTest, DisconnectCardResetsTheSelectedReaderAndNeverFails)
{
    ASSERT_NO_FATAL_FAILURE(selectCardInReaderA());
    pcsc->clearCalls();
    Pending<bool> reset(run(backend->disconnect()));
    ASSERT_TRUE(reset.wait());
    reset.get();
    const auto calls = pcsc->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].protocols, PcscApi::kProtocolT1);
    EXPECT_EQ(calls[2].op, Op::beginTransaction);
    EXPECT_EQ(calls[3].op, Op::disconnect);
    EXPECT_EQ(calls[3].disposition, PcscApi::Disposition::resetCard);
    pcsc->removeCard(kReaderA);
    Pending<bool> noCard(run(backend->disconnect()));
    ASSERT_TRUE(noCard.wait());
    EXPECT_NO_THROW(noCard.get());
    EXPECT_EQ(pcsc->openContexts(), 0);
}

} // namespace
} // namespace orvane::test
