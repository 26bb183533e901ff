// A signature survives what can fall between the pieces of the card's answer (a card reset,
// another program's command): the invoice road over the program's own reader backend and
// transport, the in-process PC/SC fake and the simulated card answering in pieces.
#include "fiscal_service/InvoiceService.h"
#include "fiscal_service/SigningIntent.h"

#include "base/Errors.h"
#include "support/FiscalRoad.h"
#include "support/SimulatedCardStack.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using test::FiscalRoad;
using test::SimulatedCardStack;

const Bytes kForeignCommand = {0x88, 0x08, 0x04, 0x00, 0x00}; // the applet version, as a middleware polls

InvoiceRequest sale()
{
    InvoiceRequest request = InvoiceRequest::parse(test::sampleSaleBody(100.07), PosProtocol::v3);
    request.journalLanguage = "sr-Cyrl-RS";
    return request;
}

bool isSign(const Bytes& command)
{
    return command.size() > 1 && command[0] == 0x88 && command[1] == 0x13;
}

class SigningThroughTheTransportTest : public ::testing::Test {
protected:
    SigningThroughTheTransportTest()
    {
        // Every command the card answers, in order, and at the first answer to a sign
        // command what the case puts between the pieces.
        stack->afterEachAnswer([this](const Bytes& command, const Bytes&) {
            std::function<void()> between;
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back(command);
                if (isSign(command))
                    between = std::exchange(m_betweenThePieces, nullptr);
            }
            if (between)
                between();
        });
        road.card->setChunkSize(200);
    }
    ~SigningThroughTheTransportTest() override
    {
        if (m_other.joinable())
            m_other.join();
    }

    std::vector<Bytes> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    void betweenThePieces(std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_seen.clear();
        m_betweenThePieces = std::move(action);
    }
    // Another program sends its command now; this returns once the command has reached the
    // card, or is held back by this program's transaction.
    void anotherProgramsCommand()
    {
        m_otherDone = false;
        m_other = std::thread([this] {
            stack->sendAsAnotherProgram(kForeignCommand);
            m_otherDone = true;
        });
        while (!m_otherDone && stack->pcsc->hanging() == 0)
            std::this_thread::yield();
    }
    void awaitAnotherProgram()
    {
        if (m_other.joinable())
            m_other.join();
    }

    std::shared_ptr<SimulatedCardStack> stack;
    FiscalRoad road{[this](std::shared_ptr<test::ApduCard> card) {
        stack = std::make_shared<SimulatedCardStack>(std::move(card));
        return std::shared_ptr<CardChannel>(stack->channel);
    }};

private:
    std::mutex m_mutex;
    std::vector<Bytes> m_seen;
    std::function<void()> m_betweenThePieces;
    std::thread m_other;
    std::atomic<bool> m_otherDone = false;
};

TEST_F(SigningThroughTheTransportTest, ASignatureWhoseAnswerIsCutBetweenItsPiecesIsStoredAndSignedOnce)
{
    road.configureAndEnterPin();
    const struct {
        const char* name;
        std::function<void()> between;
    } cases[] = {
        {"the card is reset", [this] { stack->pcsc->resetCard(SimulatedCardStack::kReader); }},
        {"another program sends a command", [this] { anotherProgramsCommand(); }},
    };
    int signedInvoices = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string requestId = std::string("cut-") + std::to_string(signedInvoices);
        betweenThePieces(c.between);
        std::optional<InvoiceResult> result;
        try {
            result = test::runTask(road.invoices->fiscalize(sale(), requestId));
        } catch (const SdcException& e) {
            ADD_FAILURE() << "the POS was told " << response_code::codeText(e.code());
        }
        awaitAnotherProgram();
        ++signedInvoices;
        const std::vector<Bytes> commands = seen();
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(), isSign), 1) << "signed twice";
        EXPECT_EQ(road.card->state().totalCounter, signedInvoices);
        const auto stored = road.invoices->findSignedInvoice(requestId);
        EXPECT_TRUE(stored.has_value()) << "the card counted an invoice that nothing on disk refers to";
        if (stored) {
            EXPECT_EQ(stored->result.totalCounter, signedInvoices);
            EXPECT_TRUE(QFile::exists(road.folder(DataType::outbox) + QLatin1Char('/')
                                      + QString::fromStdString(stored->result.invoiceNumber)
                                      + QStringLiteral(".json")));
        }
        EXPECT_FALSE(QFile::exists(signingIntentPath(road.uidFolder())));
        if (result) {
            EXPECT_EQ(result->totalCounter, signedInvoices);
        }
        // The other program's command came after the whole signing, never between its pieces.
        const auto sign = std::find_if(commands.begin(), commands.end(), isSign);
        const auto foreign = std::find(commands.begin(), commands.end(), kForeignCommand);
        if (foreign != commands.end()) {
            EXPECT_TRUE(sign < foreign && foreign == commands.end() - 1)
                << "another program's command inside the signing";
        }
    }
}

} // namespace
} // namespace orvane
