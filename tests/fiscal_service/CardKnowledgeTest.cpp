// What the status tells of the card (its last invoice number and whether an audit is due)
// comes from what the program's own card operations told it, without a card exchange; it
// must be what the card itself answers after every kind of operation.
#include "fiscal_service/InvoiceService.h"
#include "server/StatusCollector.h"

#include "base/Errors.h"
#include "cardsim/core/CardAudit.h"
#include "support/FiscalRoad.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::FiscalRoad;
using test::runTask;

InvoiceRequest sale(double price)
{
    InvoiceRequest request = InvoiceRequest::parse(test::sampleSaleBody(price), PosProtocol::v3);
    request.journalLanguage = "sr-Cyrl-RS";
    return request;
}

InvoiceRequest refundOf(const InvoiceResult& sold, double price)
{
    Json body = test::sampleSaleBody(price);
    body["transactionType"] = "Refund";
    body["referentDocumentNumber"] = sold.invoiceNumber;
    body["referentDocumentDT"] = sold.sdcDateTime;
    InvoiceRequest request = InvoiceRequest::parse(body, PosProtocol::v3);
    request.journalLanguage = "sr-Cyrl-RS";
    return request;
}

// What a program that knows nothing of the card reads from it now.
struct CardAnswer {
    std::string lastInvoiceNumber;
    AmountStatus amountStatus;
};

class CardKnowledgeTest : public ::testing::Test {
protected:
    FiscalRoad road;
    const std::string uid = test::cardKeys().identity.uid;

    // The status as the status route collects it.
    StatusInfo status()
    {
        StatusCollector::Sources sources;
        sources.lastInvoiceNumber = [this](std::optional<std::string> cardUid) {
            return road.secureElement->getLastInvoiceNumber(std::move(cardUid));
        };
        return runTask(StatusCollector::collect(road.env, sources));
    }
    // The status, which must not reach the card.
    StatusInfo statusWithoutTheCard()
    {
        const std::size_t sent = road.channel->sent().size();
        const int operations = road.channel->operationsBegun();
        StatusInfo answer = status();
        EXPECT_EQ(road.channel->sent().size(), sent);
        EXPECT_EQ(road.channel->operationsBegun(), operations);
        return answer;
    }
    // A service of its own over the same reader: the card read, the PIN verified, and the
    // last invoice and amount status asked of the card.
    CardAnswer freshRead()
    {
        auto fresh = std::make_shared<SecureElementService>(road.channel, nullptr, nullptr, Clock::system());
        runTask(fresh->readSecureElement());
        EXPECT_EQ(runTask(fresh->verifyPin(test::kRoadPin)), ResponseCode::pinOK);
        CardAnswer answer;
        if (const auto last = runTask(fresh->readLastInvoiceIfAny()))
            answer.lastInvoiceNumber = uid + "-" + uid + "-" + std::to_string(last->totalCounter);
        answer.amountStatus = runTask(fresh->getAmountStatus());
        return answer;
    }
    void expectKnownAsTheCardAnswers(const char* after)
    {
        SCOPED_TRACE(after);
        const StatusInfo known = statusWithoutTheCard();
        const AmountStatus knownAmount = road.secureElement->secureElement()->amountStatus;
        const CardAnswer card = freshRead();
        EXPECT_EQ(known.lastInvoiceNumber, card.lastInvoiceNumber);
        EXPECT_EQ(known.auditRequired, card.amountStatus.sum > 0);
        EXPECT_EQ(knownAmount, card.amountStatus);
    }
    // The application state shows the known amount status once its updates are out.
    void expectAmountShown()
    {
        road.scheduler->advance(std::chrono::milliseconds(100));
        const AmountStatus known = road.secureElement->secureElement()->amountStatus;
        EXPECT_EQ(road.state->currentState().amount, known.format());
        EXPECT_EQ(road.state->currentState().isAuditRequired, known.sum > 0);
    }
    InvoiceResult fiscalize(const InvoiceRequest& request, const std::string& requestId)
    {
        return runTask(road.invoices->fiscalize(request, requestId));
    }
};

TEST_F(CardKnowledgeTest, TheKnownLastInvoiceAndAmountAreTheCardsAfterEveryKindOfOperation)
{
    road.configureAndEnterPin();
    expectKnownAsTheCardAnswers("PIN entry on a card that has signed none");

    const InvoiceResult sold = fiscalize(sale(120), "sale");
    expectAmountShown();
    expectKnownAsTheCardAnswers("a sale");

    fiscalize(refundOf(sold, 120), "refund");
    expectAmountShown();
    expectKnownAsTheCardAnswers("a refund");

    const Bytes request = runTask(road.secureElement->startAudit());
    runTask(road.secureElement->endAudit(test::card::makeProofOfAudit(request, test::cardKeys().taxCoreKey)));
    expectKnownAsTheCardAnswers("the end of an audit");
    EXPECT_FALSE(status().auditRequired);

    // Removed: nothing is known, and the status has no number, as with the card gone.
    const auto context = road.env->requireEnvironmentContext();
    road.card->remove();
    ++road.generation;
    EXPECT_EQ(status().lastInvoiceNumber, "");
    road.env->reset();
    road.secureElement->dispose();
    EXPECT_EQ(statusWithoutTheCard().lastInvoiceNumber, "");

    // Used in another device meanwhile, then inserted again.
    road.card->insert();
    road.card->powerOn();
    {
        auto elsewhere = std::make_shared<SecureElementService>(road.channel, nullptr, nullptr, Clock::system());
        runTask(elsewhere->readSecureElement());
        ASSERT_EQ(runTask(elsewhere->verifyPin(test::kRoadPin)), ResponseCode::pinOK);
        SignInvoiceRequestBuilder builder;
        builder.fromInvoice(sale(50), context->taxRates, *elsewhere->secureElement()->certificateInfo, Clock::system());
        builder.setUid(uid);
        runTask(elsewhere->signInvoice(builder.build()));
    }
    ++road.generation;
    runTask(road.initializer->initCard());
    ASSERT_EQ(runTask(road.initializer->initializeWithPin(test::kRoadPin)), ResponseCode::allOK);
    expectKnownAsTheCardAnswers("removal and re-insertion");
}

TEST_F(CardKnowledgeTest, AnInvoiceIsOneCardTurnOfFourExchangesAndTheStatusNone)
{
    road.configureAndEnterPin();
    ApduCommandBuilder b;
    road.channel->clearRecords();
    const InvoiceResult result = fiscalize(sale(100), "one-turn");
    const auto& sent = road.channel->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].command, b.buildSelectAppletApdu());
    EXPECT_EQ(sent[1].command[1], 0x11); // verify
    EXPECT_EQ(sent[2].command[1], 0x13); // sign
    EXPECT_EQ(sent[3].command, b.buildAmountStatusApdu());
    for (const auto& s : sent)
        EXPECT_EQ(s.operation, sent[0].operation);
    EXPECT_EQ(road.channel->operationsBegun(), sent[0].operation);
    EXPECT_EQ(statusWithoutTheCard().lastInvoiceNumber, result.invoiceNumber);

    // A failed amount-status read after the signature is a warning: the invoice stands.
    road.card->injectStatus(0x6F00, std::uint8_t{0x14});
    const InvoiceResult despite = fiscalize(sale(100), "amount-refused");
    EXPECT_EQ(despite.totalCounter, road.card->state().totalCounter);
    EXPECT_EQ(statusWithoutTheCard().lastInvoiceNumber, despite.invoiceNumber);
}

TEST_F(CardKnowledgeTest, AStatusWhileSigningsWaitForTheCardAnswersAtOnce)
{
    road.configureAndEnterPin();
    const InvoiceResult first = fiscalize(sale(10), "first");
    auto hold = runTask(road.channel->beginOperation());
    std::vector<Task<InvoiceResult>> queued;
    const InvoiceRequest requests[] = {sale(20), sale(30)};
    const std::string ids[] = {"second", "third"};
    for (int i = 0; i < 2; ++i)
        queued.push_back(road.invoices->fiscalize(requests[i], ids[i]));

    EXPECT_EQ(statusWithoutTheCard().lastInvoiceNumber, first.invoiceNumber);
    hold.reset();
    InvoiceResult last;
    for (auto& signing : queued)
        last = runTask(std::move(signing));
    EXPECT_EQ(statusWithoutTheCard().lastInvoiceNumber, last.invoiceNumber);
    EXPECT_EQ(last.totalCounter, road.card->state().totalCounter);
}

} // namespace
} // namespace orvane
