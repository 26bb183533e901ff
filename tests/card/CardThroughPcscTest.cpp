#include "card/Pcsc.h"
#include "card/PcscSession.h"
#include "secure_element/Apdu.h"
#include "secure_element/PinEncoding.h"
#include "secure_element/SignInvoice.h"
#include "support/CardControl.h"
#include "support/SampleSale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

using test::controlCard;

constexpr const char* kReader = "Virtual PCD 00 00";

class CardThroughPcscTest : public ::testing::Test {
protected:
    void SetUp() override { context = pcsc->establishContext(); }
    void TearDown() override { pcsc->releaseContext(context); }

    PcscApi::Connection connectWhenPresent(std::chrono::milliseconds limit = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            try {
                return pcsc->connect(context, kReader);
            } catch (const PcscError&) {
                // Right after an insertion the reader can answer "no card" or "transaction
                // failed" for a moment.
                if (std::chrono::steady_clock::now() > until)
                    throw;
                std::this_thread::sleep_for(100ms);
            }
        }
    }
    ApduResponse send(const PcscApi::Connection& connection, const Bytes& command)
    {
        return ApduResponse::parse(pcsc->transmit(connection, command));
    }
    // The fiscal applet selected and the PIN verified on the connection.
    void verify(const PcscApi::Connection& connection)
    {
        ASSERT_TRUE(send(connection, builder.buildSelectAppletApdu()).isSuccess());
        ASSERT_TRUE(send(connection, builder.buildVerifyPinApdu(pinToBytes("3.2.5", "1234"))).isSuccess());
    }
    Bytes signCommand() const
    {
        return builder.buildSignInvoiceApdu(test::sampleCardSale(DateTime::nowUtc()).encode());
    }
    // The PC/SC code a transmit failed with; none when it did not fail with one.
    std::optional<std::uint32_t> failureOf(const PcscApi::Connection& connection, const Bytes& command)
    {
        try {
            pcsc->transmit(connection, command);
        } catch (const PcscError& e) {
            return e.code();
        }
        return std::nullopt;
    }

    std::shared_ptr<PcscApi> pcsc = systemPcsc();
    PcscApi::Context context = 0;
    ApduCommandBuilder builder;
};

} // namespace

TEST_F(CardThroughPcscTest, ListsTheVirtualReaderAndReadsTheCard)
{
    const auto readers = pcsc->listReaders(context);
    ASSERT_NE(std::find(readers.begin(), readers.end(), kReader), readers.end());
    const auto connection = connectWhenPresent();
    EXPECT_TRUE(send(connection, builder.buildSelectAppletApdu()).isSuccess());
    const auto version = send(connection, builder.buildGetSeVersionApdu());
    ASSERT_TRUE(version.isSuccess());
    EXPECT_EQ(version.data().size(), 12u);
    const auto certificate = send(connection, builder.buildReadCertificateApdu());
    ASSERT_TRUE(certificate.isSuccess()) << certificate.describe();
    EXPECT_GT(certificate.data().size(), 256u); // longer than one short answer: chaining worked
    pcsc->disconnect(connection, PcscApi::Disposition::leaveCard);
}

TEST_F(CardThroughPcscTest, WrongPinCostsATryAndTheRightPinVerifies)
{
    const auto connection = connectWhenPresent();
    ASSERT_TRUE(send(connection, builder.buildSelectAppletApdu()).isSuccess());
    const auto wrong = send(connection, builder.buildVerifyPinApdu(pinToBytes("3.2.5", "9999")));
    EXPECT_EQ(wrong.sw1(), 0x63);
    EXPECT_EQ(wrong.sw2() & 0xF0, 0xC0);
    const int triesAfterWrong = wrong.sw2() & 0x0F;
    const auto right = send(connection, builder.buildVerifyPinApdu(pinToBytes("3.2.5", "1234")));
    EXPECT_TRUE(right.isSuccess()) << right.describe();
    EXPECT_LT(triesAfterWrong, 5);
    pcsc->disconnect(connection, PcscApi::Disposition::leaveCard);
}

TEST_F(CardThroughPcscTest, CardRemovedMidExchangeIsACardAbsenceAndComesBack)
{
    const auto connection = connectWhenPresent();
    ASSERT_TRUE(send(connection, builder.buildSelectAppletApdu()).isSuccess());
    controlCard("remove-after 0");
    std::this_thread::sleep_for(200ms);
    // The reader either fails the exchange or hands back an answer too short to be one.
    bool failed = false;
    try {
        send(connection, builder.buildGetSeVersionApdu());
    } catch (const PcscError&) {
        failed = true;
    } catch (const std::invalid_argument&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    try {
        pcsc->disconnect(connection, PcscApi::Disposition::leaveCard);
    } catch (const PcscError&) {
    }
    pcsc->releaseContext(context);
    context = pcsc->establishContext();
    controlCard("insert");
    // Back in the reader: the card answers again once the reader has settled.
    const auto until = std::chrono::steady_clock::now() + 15s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < until) {
        try {
            const auto again = connectWhenPresent(1s);
            answered = send(again, builder.buildSelectAppletApdu()).isSuccess();
            pcsc->disconnect(again, PcscApi::Disposition::leaveCard);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_TRUE(answered);
}

// Which failed transmits pcsc-lite ends before the command leaves this side, so that the
// transport may send it again, and which after, when the card may have it: only the first
// are resent (transmitNeverReachedTheCard).
TEST_F(CardThroughPcscTest, OnlyTheTransmitFailuresThatNeverReachTheCardCountAsResendable)
{
    const auto counter = [] {
        const auto report = test::cardReport();
        return report ? report->totalCounter : -1;
    };
    // Another program resets the card under our connection: refused before it is sent.
    auto connection = connectWhenPresent();
    ASSERT_NO_FATAL_FAILURE(verify(connection));
    const auto other = connectWhenPresent();
    pcsc->disconnect(other, PcscApi::Disposition::resetCard);
    const int before = counter();
    const auto afterReset = failureOf(connection, signCommand());
    ASSERT_TRUE(afterReset);
    EXPECT_EQ(*afterReset, PcscApi::kResetCard) << PcscError(*afterReset, "").what();
    EXPECT_TRUE(transmitNeverReachedTheCard(*afterReset));
    EXPECT_EQ(counter(), before) << "the refused sign reached the card";
    try {
        pcsc->disconnect(connection, PcscApi::Disposition::leaveCard);
    } catch (const PcscError&) {
    }

    // pcscd dies while the card holds the sign: the call ends with the card having it.
    connection = connectWhenPresent();
    ASSERT_NO_FATAL_FAILURE(verify(connection));
    controlCard("slow-sign 1500");
    std::optional<std::uint32_t> underTheCall;
    std::thread signing([&] { underTheCall = failureOf(connection, signCommand()); });
    std::this_thread::sleep_for(500ms);
    const int stopped = test::runCardFixture("pcscd-stop", "KILL");
    signing.join();
    if (stopped == 3) {
        controlCard("slow-sign 0");
        GTEST_SKIP() << "pcscd was not started by the card fixture";
    }
    ASSERT_EQ(stopped, 0);
    // A call on the same connection once the service has gone never leaves this side.
    const auto afterDeath = failureOf(connection, builder.buildSelectAppletApdu());
    std::this_thread::sleep_for(1500ms); // the card ends its sign meanwhile
    ASSERT_EQ(test::runCardFixture("pcscd-start"), 0);
    controlCard("slow-sign 0");
    ASSERT_TRUE(underTheCall);
    EXPECT_EQ(*underTheCall, PcscApi::kCommError) << PcscError(*underTheCall, "").what();
    EXPECT_FALSE(transmitNeverReachedTheCard(*underTheCall));
    ASSERT_TRUE(afterDeath);
    EXPECT_EQ(*afterDeath, PcscApi::kNoService) << PcscError(*afterDeath, "").what();
    EXPECT_TRUE(transmitNeverReachedTheCard(*afterDeath));
    std::printf("transmit under pcscd's death: 0x%08X; on its connection afterwards: 0x%08X\n", *underTheCall,
                *afterDeath);
    context = pcsc->establishContext();
    connectWhenPresent(15s);
    EXPECT_EQ(counter(), before + 1) << "the sign that pcscd's death cut had reached the card";
}
