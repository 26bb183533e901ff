#include "card/CardReaderChannel.h"
#include "card/CardReaderService.h"
#include "card/SecureElementService.h"
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/TestPki.h"
#include "services/storage/SecureStorage.h"
#include "services/storage/SecureStorageService.h"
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
    static ApduCardConfig config()
    {
        ApduCardConfig c;
        c.identity = makeCardIdentity();
        c.taxCoreKey = generateRsaKey();
        return c;
    }

    SimulatedCardStackTest() : card(config())
    {
        card.powerOn();
        pcsc->addReader(kReader);
        pcsc->insertCard(kReader, [this](const Bytes& command) { return card.transmit(command); });
        auto storage = std::make_shared<SecureStorage>(std::make_shared<MemorySecretStore>(), Scheduler::system());
        reader = std::make_shared<CardReaderService>(
            pcsc, Scheduler::system(), [storage] { return std::make_shared<SecureStorageService>(storage); });
        service = std::make_shared<SecureElementService>(std::make_shared<CardReaderChannel>(reader), nullptr, nullptr,
                                                         Clock::system());
        runTask(reader->selectReader(kReader));
    }

    static constexpr const char* kReader = "Simulated Reader 0";
    std::shared_ptr<FakePcsc> pcsc = std::make_shared<FakePcsc>();
    ApduCard card;
    std::shared_ptr<CardReaderService> reader;
    std::shared_ptr<SecureElementService> service;
};

} // namespace

TEST_F(SimulatedCardStackTest, ChunkedAndWrongLengthAnswersAreJoinedByTheTransport)
{
    struct Case {
        const char* what;
        std::optional<std::size_t> chunk;
        bool wrongLength;
    };
    const Case cases[] = {{"whole answers", std::nullopt, false},
                          {"61xx chains of 100 bytes", 100, false},
                          {"6C answers to a wrong Le", std::nullopt, true}};
    for (const auto& c : cases) {
        card.setChunkSize(c.chunk);
        card.setWrongLengthAnswers(c.wrongLength);
        const auto info = runTask(service->readSecureElement());
        ASSERT_TRUE(info->certificateInfo) << c.what;
        EXPECT_EQ(info->certificateInfo->serialNumber, "AB12CD34") << c.what;
        EXPECT_EQ(taxpayerIdFromCertificate(*info->certificateInfo), "123456789") << c.what;
    }
}

TEST_F(SimulatedCardStackTest, PinTriesGoDownAndALockedCardSaysSo)
{
    runTask(service->readSecureElement());
    EXPECT_EQ(runTask(service->getPinAttemptsRemaining()), 5);
    for (int left = 4; left >= 1; --left) {
        EXPECT_EQ(runTask(service->verifyPin("0000")), ResponseCode::pinNotOK);
        EXPECT_EQ(runTask(service->getPinAttemptsRemaining()), left);
    }
    EXPECT_EQ(runTask(service->verifyPin("0000")), ResponseCode::cardLocked);
    EXPECT_EQ(runTask(service->getPinAttemptsRemaining()), 0);
    EXPECT_NE(runTask(service->verifyPin("1234")), ResponseCode::pinOK);
}

TEST_F(SimulatedCardStackTest, RemovalMidExchangeFailsTheOperationWithTheCardCode)
{
    runTask(service->readSecureElement());
    ASSERT_EQ(runTask(service->verifyPin("1234")), ResponseCode::pinOK);
    pcsc->removeCard(kReader);
    try {
        runTask(service->getAmountStatus());
        ADD_FAILURE() << "a removed card answered";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seCommunicationFailed);
    }
}
