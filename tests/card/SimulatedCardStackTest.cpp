/*
 * Drives the secure-element service over a simulated card held in the test's own process, so no
 * reader or daemon is needed. The tests change the card's behaviour or remove it from the fake
 * PC/SC, then check what comes out at the service's end. Each test gets a new fixture and so a new
 * card, which is why exact PIN try counts can be expected here.
 */
#include "support/SimulatedCardStack.h"
#include "card/SecureElementService.h"
#include "cardsim/core/ApduCard.h"
#include "support/CardKeys.h"
#include "support/FakePcsc.h"
#include "support/RunTask.h"

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;

namespace {

// The simulator core in the in-process PC/SC fake: the whole product stack (reader
// backend, transport with its chaining, secure-element service) over the strict card.
class SimulatedCardStackTest : public ::testing::Test {
protected:
    // Must stay the first member: card, pcsc and service below are all initialized from it, and
    // members are initialized in the order of their declaration.
    SimulatedCardStack stack{std::make_shared<ApduCard>(simulatedCardConfig())};
    ApduCard& card = *stack.card;
    std::shared_ptr<FakePcsc> pcsc = stack.pcsc;
    static constexpr const char* kReader = SimulatedCardStack::kReader;
    std::shared_ptr<SecureElementService> service = std::make_shared<SecureElementService>(stack.channel, nullptr,
                                                                                           nullptr, Clock::system());
};

} // namespace

TEST_F(SimulatedCardStackTest, ChunkedAndWrongLengthAnswersAreJoinedByTheTransport)
{
    struct Case {
        const char* what;
        // No value means that answers aren't split.
        std::optional<std::size_t> chunk;
        bool wrongLength;
    };
    const Case cases[] = {{"whole answers", std::nullopt, false},
                          {"61xx chains of 100 bytes", 100, false},
                          {"6C answers to a wrong Le", std::nullopt, true}};
    for (const auto& c : cases) {
        // Both switches are set on every pass because the card is shared by all cases; otherwise
        // the 100-byte chunks of the second case would still apply in the third.
        card.setChunkSize(c.chunk);
        card.setWrongLengthAnswers(c.wrongLength);
        const auto info = runTask(service->readSecureElement());
        ASSERT_TRUE(info->certificateInfo) << c.what;
        // The certificate is the check on joining: a lost or misplaced piece of the answer would
        // be expected to spoil its serial number or taxpayer id.
        EXPECT_EQ(info->certificateInfo->serialNumber, "AB12CD34") << c.what;
        EXPECT_EQ(taxpayerIdFromCertificate(*info->certificateInfo), "123456789") << c.what;
    }
}

TEST_F(SimulatedCardStackTest, PinTriesGoDownAndALockedCardSaysSo)
{
    runTask(service->readSecureElement());
    EXPECT_EQ(runTask(service->getPinAttemptsRemaining()), 5);
    // Four wrong PINs take the counter from 5 to 4, 3, 2 and 1, each still answered as a plain
    // wrong PIN. The fifth, after the loop, takes it to 0 and is the first to report the lock.
    for (int left = 4; left >= 1; --left) {
        EXPECT_EQ(runTask(service->verifyPin("0000")), ResponseCode::pinNotOK);
        EXPECT_EQ(runTask(service->getPinAttemptsRemaining()), left);
    }
    EXPECT_EQ(runTask(service->verifyPin("0000")), ResponseCode::cardLocked);
    EXPECT_EQ(runTask(service->getPinAttemptsRemaining()), 0);
    // Even the right PIN must be refused once the card is locked. Only acceptance is ruled out;
    // the exact refusal code is left open.
    EXPECT_NE(runTask(service->verifyPin("1234")), ResponseCode::pinOK);
}

TEST_F(SimulatedCardStackTest, RemovalMidExchangeFailsTheOperationWithTheCardCode)
{
    runTask(service->readSecureElement());
    ASSERT_EQ(runTask(service->verifyPin("1234")), ResponseCode::pinOK);
    // The card goes after the PIN was accepted and before the next command, so the amount status
    // is the first operation to meet the empty reader.
    pcsc->removeCard(kReader);
    try {
        runTask(service->getAmountStatus());
        ADD_FAILURE() << "a removed card answered";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seCommunicationFailed);
    }
}
