// The card's last invoice read back for the operator, and the test invoice signed without a
// POS, both over the simulated card behind the product's secure-element service.
#include "fiscal_service/InvoiceService.h"

#include "async/Files.h"
#include "base/Errors.h"
#include "fiscal/TestInvoice.h"
#include "secure_element/CardInvoiceReceipt.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/ProgressService.h"
#include "support/AuditPackageReader.h"
#include "support/FiscalRoad.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::FiscalRoad;
using test::runTask;

// Builds the request from the shared sample sale body, parsed as v3, and then overrides both types
// and the receipt language. The Cyrillic language is deliberate: a fresh signing answers in it,
// while the read-back from the card uses English names, so a test can tell the two apart.
InvoiceRequest request(InvoiceType invoiceType, TransactionType transactionType, double price)
{
    InvoiceRequest r = InvoiceRequest::parse(test::sampleSaleBody(price), PosProtocol::v3);
    r.invoiceType = invoiceType;
    r.transactionType = transactionType;
    r.journalLanguage = "sr-Cyrl-RS";
    return r;
}

// Spells out the padding of expected receipt lines. A receipt line is 40 columns wide, so the
// blanks plus the printed text of a filled line add up to 40.
std::string blanks(std::size_t n)
{
    return std::string(n, ' ');
}

// Whether the receipt holds the whole line.
bool hasLine(const std::string& receipt, const std::string& line)
{
    // The first test covers a line that opens the receipt and so has no line break before it. Both
    // need the line break after the text, so a longer line that merely starts with it does not
    // match.
    return receipt.rfind(line + "\r\n", 0) == 0 || receipt.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Sign commands the card has been sent since the channel's records were cleared.
std::size_t signCommands(const FiscalRoad& road)
{
    std::size_t n = 0;
    // The second byte of a command is its instruction, and 0x13 is the signing one. The size check
    // comes first so that a shorter command is not indexed past its end.
    for (const Bytes& command : road.channel->commands())
        n += command.size() > 1 && command[1] == 0x13;
    return n;
}

std::string lastLine(const std::string& receipt)
{
    // Cuts the closing line break first; otherwise the search from the end would find that one and
    // return an empty line. The receipt must end with a line break and have at least two lines.
    const std::string body = receipt.substr(0, receipt.size() - 2);
    return body.substr(body.rfind("\r\n") + 2);
}

// Gives each test a simulated road of its own, and one progress service that is registered
// globally and listened to for the whole test. Updates therefore land in `events` even when a test
// builds a further road.
class CardAndTestInvoiceTest : public ::testing::Test {
protected:
    CardAndTestInvoiceTest()
    {
        // The factory hands out the fixture's own instance, so what a service reports through the
        // registry is what the subscription on the next line hears.
        ServiceRegistry::instance().registerLazy<ProgressService>([p = progress] { return p; });
        progressEvents = progress->updates().subscribe([this](const ProgressUpdate& u) { events.push_back(u); });
    }
    // The registry is a singleton that outlives the test; without the reset the next test would
    // find this test's progress service in it.
    ~CardAndTestInvoiceTest() override { ServiceRegistry::instance().reset(); }

    // Each call signs under the same request id, which is enough where a test looks at the result
    // or at the card and not at the record's file name.
    InvoiceResult sign(const InvoiceRequest& r) { return runTask(road.invoices->fiscalize(r, "req1")); }
    InvoiceResult lastCardInvoice() { return runTask(road.invoices->loadLastCardInvoice()); }
    // Sorted file names, so two listings are equal as long as no file was added, removed or
    // renamed between them. Contents are not compared.
    QStringList stored(DataType type) const
    {
        return QDir(road.folder(type)).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }
    std::vector<ProgressUpdate> eventsOf(const std::string& id)
    {
        // Runs what is still queued on the test scheduler before `events` is read; without it a
        // late update would be missing from the answer.
        road.scheduler->flush();
        std::vector<ProgressUpdate> of;
        for (const ProgressUpdate& u : events)
            if (u.operationId == id)
                of.push_back(u);
        return of;
    }
    // What TaxCore reads from the outbox package of the invoice.
    Json openedPackage(const std::string& invoiceNumber) const
    {
        // The outer JSON holds the wrapped key, the iv and the encrypted payload; opening them
        // with TaxCore's key gives a second JSON text with the request and the result. The package
        // must exist under this invoice number, as the parse results are dereferenced directly.
        const Json package = *json::tryParse(readFileWhole(road.folder(DataType::outbox) + QLatin1Char('/')
                                                           + QString::fromStdString(invoiceNumber)
                                                           + QStringLiteral(".json"))
                                                 .toStdString());
        return *json::tryParse(
            test::openAuditPackage(test::cardKeys().taxCoreKey, package["key"], package["iv"], package["payload"]));
    }
    // The card's certificate as the context holds it, changed.
    void changeCertificate(const std::function<void(CertificateInfo&)>& change)
    {
        // The certificate is held as a pointer to const, so it is copied, changed and put back as
        // a new object. The context must exist already, so this comes after the card is
        // configured.
        auto info = road.invoices->currentEnvironmentContext()->secureElementInfo;
        CertificateInfo changed = *info->certificateInfo;
        change(changed);
        info->certificateInfo = std::make_shared<const CertificateInfo>(std::move(changed));
    }

    FiscalRoad road;
    const std::string uid = test::cardKeys().identity.uid;
    std::shared_ptr<ProgressService> progress = std::make_shared<ProgressService>();
    std::vector<ProgressUpdate> events;
    // Its callback appends to `events`. Being declared last, it is destroyed before that vector.
    Subscription progressEvents;
};

// ---- the card's last invoice ------------------------------------------------------------

TEST_F(CardAndTestInvoiceTest, LastCardInvoiceIsTheSignedOneUnderTheStoredMrcAndNothingIsStored)
{
    road.configureAndEnterPin();
    // One below the values expected later: signing moves the total counter from 11 to 12 and the
    // normal sale counter from 4 to 5, which gives the number ending in -12 and the counter 5/12.
    road.card->setTotalCounter(11);
    road.card->setTransactionTypeCounter(0, 0, 4);
    const InvoiceResult signed_ = sign(request(InvoiceType::normal, TransactionType::sale, 1234.5));
    // Taken after the signing and before the read, so any difference at the end of the test comes
    // from reading the card alone.
    const QStringList records = stored(DataType::response);
    const QStringList packages = stored(DataType::outbox);

    const InvoiceResult last = lastCardInvoice();
    EXPECT_EQ(last.invoiceNumber, signed_.invoiceNumber);
    EXPECT_EQ(last.invoiceNumber, uid + "-" + uid + "-12");
    EXPECT_EQ(last.requestedBy, uid);
    EXPECT_EQ(last.signedBy, uid);
    EXPECT_EQ(last.sdcDateTime, signed_.sdcDateTime);
    // The card's counter extension uses the type names whatever the receipt language was.
    EXPECT_EQ(signed_.invoiceCounter, "5/12ПП");
    EXPECT_EQ(last.invoiceCounter, "5/12NS");
    EXPECT_EQ(last.invoiceCounterExtension, "NS");
    EXPECT_EQ(last.totalCounter, 12);
    EXPECT_EQ(last.transactionTypeCounter, 5);
    EXPECT_DOUBLE_EQ(last.totalAmount, 1234.5);
    EXPECT_EQ(last.encryptedInternalData, signed_.encryptedInternalData);
    EXPECT_EQ(last.signature, signed_.signature);
    EXPECT_EQ(last.tin, "123456789");
    EXPECT_EQ(last.businessName, "Shop 1");
    EXPECT_EQ(last.locationName, "Test Shop d.o.o.");
    EXPECT_EQ(last.address, "Main Street 1");
    EXPECT_EQ(last.district, "Serbia");
    EXPECT_EQ(last.messages, "Read from card");
    // The read-back carries no tax breakdown, so the items stay empty and the group revision stays
    // 0, unlike in a fresh result.
    EXPECT_TRUE(last.taxItems.empty());
    EXPECT_EQ(last.taxGroupRevision, 0);
    // The MRC as stored for the card, not the result MRC of a fresh signing.
    EXPECT_EQ(last.mrc, test::kRoadMrc);
    EXPECT_NE(signed_.mrc, last.mrc);
    // An 8-character uid and an amount exact in units of 1/10000 give the same token either way.
    ASSERT_EQ(uid.size(), 8u);
    EXPECT_EQ(last.verificationUrl, signed_.verificationUrl);
    EXPECT_EQ(last.verificationQRCode, signed_.verificationQRCode);

    EXPECT_EQ(last.journal.rfind("=============FISCAL INVOICE=============\r\n", 0), 0u) << last.journal;
    // Centred text: "Shop 1" has 6 characters, and (40 - 6) / 2 leaves 17 blanks before it.
    EXPECT_TRUE(hasLine(last.journal, blanks(17) + "Shop 1")) << last.journal;
    EXPECT_TRUE(hasLine(last.journal, "--------------NORMAL SALE---------------")) << last.journal;
    EXPECT_TRUE(hasLine(last.journal, "Total Purchase:" + blanks(18) + "1234.50")) << last.journal;
    // The label takes 15 columns and leaves 25 for the number. With 8-character uids and counter
    // 12 the number has 20 characters, so 5 blanks stand between them.
    EXPECT_TRUE(hasLine(last.journal, "SDC Invoice No:" + blanks(25 - last.invoiceNumber.size()) + last.invoiceNumber))
        << last.journal;
    EXPECT_TRUE(hasLine(last.journal, "Invoice Counter:" + blanks(18) + "5/12NS")) << last.journal;
    EXPECT_EQ(lastLine(last.journal), "=========END OF FISCAL INVOICE==========");
    // The fresh receipt of the same invoice prints the total in the shortest form.
    EXPECT_NE(signed_.journal.find("1234.5\r\n"), std::string::npos);

    EXPECT_EQ(stored(DataType::response), records);
    EXPECT_EQ(stored(DataType::outbox), packages);
    // A second read gives the same counter: reading does not count as signing and does not use the
    // invoice up.
    EXPECT_EQ(lastCardInvoice().totalCounter, 12);
}

TEST_F(CardAndTestInvoiceTest, LastCardInvoiceReceiptFollowsTheInvoiceType)
{
    road.configureAndEnterPin();
    // Training and proforma carry the "not a fiscal invoice" text at both ends, while advance and
    // normal carry the fiscal title and ending. The refund row changes the total's label as well
    // as the type line.
    const struct {
        InvoiceType invoiceType;
        TransactionType transactionType;
        const char *extension, *title, *typeLine, *totalLabel, *end;
    } cases[] = {
        {InvoiceType::training, TransactionType::sale, "TS", "======THIS IS NOT A FISCAL INVOICE======",
         "-------------TRAINING SALE--------------", "Total Purchase:", "======THIS IS NOT A FISCAL INVOICE======"},
        {InvoiceType::proforma, TransactionType::sale, "PS", "======THIS IS NOT A FISCAL INVOICE======",
         "-------------PROFORMA SALE--------------", "Total Purchase:", "======THIS IS NOT A FISCAL INVOICE======"},
        {InvoiceType::advance, TransactionType::sale, "AS", "=============FISCAL INVOICE=============",
         "--------------ADVANCE SALE--------------", "Total Purchase:", "=========END OF FISCAL INVOICE=========="},
        {InvoiceType::normal, TransactionType::refund, "NR", "=============FISCAL INVOICE=============",
         "-------------NORMAL REFUND--------------", "Total Refund:", "=========END OF FISCAL INVOICE=========="},
    };
    for (const auto& c : cases) {
        // All the cases sign on one card, so each read has to return the newest invoice; one kept
        // from the previous turn would fail the number check.
        const InvoiceResult signed_ = sign(request(c.invoiceType, c.transactionType, 100));
        const InvoiceResult last = lastCardInvoice();
        EXPECT_EQ(last.invoiceNumber, signed_.invoiceNumber);
        EXPECT_EQ(last.invoiceCounterExtension, c.extension);
        EXPECT_EQ(last.journal.rfind(std::string(c.title) + "\r\n", 0), 0u) << last.journal;
        EXPECT_TRUE(hasLine(last.journal, c.typeLine)) << last.journal;
        const std::string label = c.totalLabel;
        // The label is padded to 34 columns and "100.00" fills the last 6: "Total Purchase:" gets
        // 19 blanks and the shorter "Total Refund:" gets 21.
        EXPECT_TRUE(hasLine(last.journal, label + blanks(34 - label.size()) + "100.00")) << last.journal;
        EXPECT_EQ(lastLine(last.journal), c.end);
    }
}

TEST_F(CardAndTestInvoiceTest, LastCardInvoiceSellerLinesFromTheCertificate)
{
    road.configureAndEnterPin();
    // One signing serves all the cases. Only the certificate changes between reads, so the seller
    // lines must be built anew from it each time.
    sign(request(InvoiceType::normal, TransactionType::sale, 10));
    // The Cyrillic name has 10 characters but 20 bytes in UTF-8. Counted in characters it gets (40
    // - 10) / 2 = 15 blanks; counted in bytes it would get 10.
    const struct {
        const char* name;
        std::string businessName, businessLine;
    } cases[] = {
        // One free column halves to no blank before and none is put after.
        {"39 characters", std::string(39, 'B'), std::string(39, 'B')},
        {"40 characters", std::string(40, 'B'), std::string(40, 'B')},
        {"Cyrillic, counted in characters", "Продавница", blanks(15) + "Продавница"},
    };
    for (const auto& c : cases) {
        changeCertificate([&](CertificateInfo& info) {
            info.organizationalUnit = c.businessName;
            // Without a state the district becomes "n/a", and without a street the address is
            // empty but still keeps its line in the receipt.
            info.state.reset();
            info.street.reset();
        });
        const InvoiceResult last = lastCardInvoice();
        EXPECT_EQ(last.businessName, c.businessName) << c.name;
        EXPECT_EQ(last.district, "n/a") << c.name;
        EXPECT_EQ(last.address, "") << c.name;
        // Searching for one joined text also fixes the order: tax number, business name, location,
        // address, district. The empty address is centred like the others, as 40 / 2 = 20 blanks,
        // and "n/a" gets 18 because the odd column is not put in front.
        EXPECT_NE(last.journal.find("\r\n" + blanks(15) + "123456789\r\n" + c.businessLine + "\r\n" + blanks(12)
                                    + "Test Shop d.o.o.\r\n" + blanks(20) + "\r\n" + blanks(18) + "n/a\r\n"),
                  std::string::npos)
            << c.name << "\n"
            << last.journal;
    }
}

TEST_F(CardAndTestInvoiceTest, LastCardInvoiceFailuresReachTheCallerUnchanged)
{
    // No configured card: nothing to read the invoice under, and the card is not asked.
    try {
        lastCardInvoice();
        ADD_FAILURE() << "read without a card context";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seIsNotPresent);
    }
    EXPECT_TRUE(road.channel->commands().empty());

    // A configured card whose PIN has not been entered.
    road.writeEnvironmentFiles();
    // Sets the card up without a PIN, so the read now gets past the missing context and fails with
    // a different code.
    runTask(road.initializer->initCard());
    try {
        lastCardInvoice();
        ADD_FAILURE() << "read without the PIN";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::pinCodeRequired);
    }
}

// ---- the test invoice -------------------------------------------------------------------

TEST_F(CardAndTestInvoiceTest, TestInvoiceIsStoredAndAuditedAndTheCardReadsItBackAsTheLastSigned)
{
    road.configureAndEnterPin();
    const InvoiceResult result = runTask(road.invoices->createTestInvoice());

    // Stored like a POS invoice: the record under a new 32-character request id, the package
    // in the outbox, opening to the same request and the full receipt.
    const QStringList records = stored(DataType::response);
    // Stops the test here if the count is wrong, since the next check indexes the first record.
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z0-9]{32}\\.json$")).match(records[0]).hasMatch())
        << records[0].toStdString();
    const std::optional<SignedInvoiceRecord> record = road.invoices->getLastSignedInvoice();
    ASSERT_TRUE(record.has_value());
    // Comparing the written JSON covers every serialised field at once, so the stored record must
    // match what the caller was given.
    EXPECT_EQ(json::write(record->result.toJson()), json::write(result.toJson()));
    const InvoiceRequest& r = record->request;
    EXPECT_EQ(r.cashier, "Test_Cashier");
    EXPECT_EQ(r.invoiceType, InvoiceType::training);
    EXPECT_EQ(r.transactionType, TransactionType::sale);
    EXPECT_EQ(r.invoiceNumber->rfind("POS", 0), 0u);
    const Json audit = openedPackage(result.invoiceNumber);
    EXPECT_EQ(json::write(audit["request"]), json::write(r.toJson()));
    EXPECT_EQ(audit["result"]["journal"], result.journal);

    // Both items carry the one list drawn from the group in force, and it is what was taxed.
    ASSERT_EQ(r.items->size(), 2u);
    const std::vector<std::string> labels = *(*r.items)[0].labels;
    EXPECT_EQ((*r.items)[1].labels, labels);
    const std::vector<std::string> roadLabels{"A", "Ђ", "N"};
    const std::set<std::string> drawn(labels.begin(), labels.end());
    // A set drops duplicates, so equal sizes mean that no label was drawn twice.
    EXPECT_EQ(drawn.size(), labels.size());
    for (const std::string& label : labels)
        EXPECT_NE(std::find(roadLabels.begin(), roadLabels.end(), label), roadLabels.end()) << label;
    std::set<std::string> taxed;
    for (const TaxItem& item : result.taxItems)
        taxed.insert(item.label);
    // Equality in both directions: each drawn label was taxed, and no other label was.
    EXPECT_EQ(taxed, drawn);
    // Two pieces at 55.01 make 110.02, and the other item adds 10.99. The sum is the same
    // whichever labels were drawn.
    EXPECT_DOUBLE_EQ(result.totalAmount, 121.01);

    // The receipt: English, not fiscal, the training sale's lines.
    const std::string& journal = result.journal;
    EXPECT_EQ(result.invoiceCounterExtension, "TS");
    EXPECT_EQ(journal.rfind("======THIS IS NOT A FISCAL INVOICE======\r\n", 0), 0u) << journal;
    EXPECT_TRUE(hasLine(journal, "Cashier:" + blanks(20) + "Test_Cashier")) << journal;
    EXPECT_TRUE(hasLine(journal, "-------------TRAINING SALE--------------")) << journal;
    EXPECT_TRUE(hasLine(journal, "Name       Price         Qty.      Total")) << journal;
    EXPECT_NE(journal.find("\r\nCookies ("), std::string::npos) << journal;
    EXPECT_NE(journal.find("\r\nMilk ("), std::string::npos) << journal;
    // Price, quantity and total of one item fill the line: 13 + 5 + 7 + 3 + 6 + 6 = 40 columns.
    EXPECT_TRUE(hasLine(journal, blanks(13) + "55.01" + blanks(7) + "2.0" + blanks(6) + "110.02")) << journal;
    EXPECT_TRUE(hasLine(journal, "Cash:" + blanks(29) + "121.01")) << journal;
    EXPECT_EQ(lastLine(journal), "======THIS IS NOT A FISCAL INVOICE======");

    // The card's last invoice is the one just signed and stored.
    const InvoiceResult last = lastCardInvoice();
    EXPECT_EQ(last.invoiceNumber, record->result.invoiceNumber);
    EXPECT_TRUE(hasLine(last.journal, "-------------TRAINING SALE--------------")) << last.journal;

    // Its progress in the application state.
    const std::vector<ProgressUpdate> progressed = eventsOf("test_invoice");
    // Exactly one start and one end. An extra update under this id would fail here, before the two
    // are indexed.
    ASSERT_EQ(progressed.size(), 2u);
    EXPECT_TRUE(progressed[0].isActive);
    EXPECT_EQ(progressed[0].kind, LoadingOperation::invoiceSigning);
    EXPECT_EQ(progressed[0].message, "Creating test invoice...");
    EXPECT_FALSE(progressed[0].operationFlag);
    EXPECT_FALSE(progressed[1].isActive);
    EXPECT_TRUE(progressed[1].success);
    EXPECT_FALSE(road.state->currentState().hasError);
}

TEST_F(CardAndTestInvoiceTest, TestInvoiceFailureEndsItsOperationAsFailedAndPassesOn)
{
    // Each case prepares its road so that creation fails for one reason. `failure` is the exact
    // message expected, or empty where the error code is checked instead.
    const struct {
        const char* name;
        std::function<void(FiscalRoad&)> arrange;
        std::string failure; // empty: SdcException seIsNotPresent
    } cases[] = {
        {"no configured card", [](FiscalRoad&) {}, ""},
        {"every label of the group empty",
         [](FiscalRoad& r) {
             r.configureAndEnterPin();
             // Clears the labels in all groups of the live context, so whichever group is in force
             // has none to draw. The context exists only after the card is configured, hence the
             // order.
             for (TaxRateGroup& group : r.invoices->currentEnvironmentContext()->taxRates.taxRateGroups)
                 for (TaxCategory& category : group.taxCategories)
                     for (TaxRate& rate : category.taxRates)
                         rate.label.clear();
         },
         test_invoice_text::kNoLabels},
        {"untrusted clock",
         [](FiscalRoad& r) {
             r.configureAndEnterPin();
             // 3,600,500,000 microseconds are 3600.5 seconds, which the message shows as 3600,
             // well over the 30 minutes (1800 seconds) allowed.
             r.ntp->offsetMicros = 3'600'500'000LL;
             // The synchronisation has to finish before the invoice is created, so that the offset
             // is already known when the clock is checked.
             runTask(r.time->ensureStarted());
         },
         "Time synchronization error: Device time is off by 3600 seconds. Maximum allowed offset is 30 minutes"},
    };
    for (const auto& c : cases) {
        // Each case on a card and folder of its own.
        FiscalRoad fresh;
        // This road's state must listen before the creation starts, otherwise the failure text
        // would not reach `errorMessage`, which is checked at the end.
        fresh.state->subscribeToProgress();
        c.arrange(fresh);
        // Configuring the card and entering the PIN send commands too. Clearing after the
        // preparation leaves only what the test invoice itself sends.
        fresh.channel->clearRecords();
        // The progress service is shared by all the cases, so the events of the previous one are
        // dropped; the count of ended operations below would otherwise include them.
        events.clear();
        try {
            runTask(fresh.invoices->createTestInvoice());
            ADD_FAILURE() << c.name << ": created";
        } catch (const SdcException& e) {
            // An SdcException is right only for the case without a message; the others must arrive
            // as another exception type with their exact text.
            EXPECT_TRUE(c.failure.empty()) << c.name << ": " << e.what();
            EXPECT_EQ(e.code(), ResponseCode::seIsNotPresent) << c.name;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.failure) << c.name;
        }
        // In each case the failure comes before the signature, so the card's counters do not move
        // for an invoice that is never stored.
        EXPECT_EQ(signCommands(fresh), 0u) << c.name;
        fresh.scheduler->flush();
        std::vector<ProgressUpdate> ended;
        for (const ProgressUpdate& u : events)
            if (u.operationId == "test_invoice" && !u.isActive)
                ended.push_back(u);
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_FALSE(ended[0].success) << c.name;
        // The operator's progress and state show this one general text, while the caller received
        // the specific cause above.
        EXPECT_EQ(ended[0].error, "Test invoice creation failed") << c.name;
        EXPECT_EQ(fresh.state->currentState().errorMessage, "Test invoice creation failed") << c.name;
    }
}

TEST_F(CardAndTestInvoiceTest, TestInvoicesOfOneHourShareTheirPosNumberNotTheirRequestId)
{
    // Time stands still, so both invoices surely fall within one hour; with the running clock the
    // test could cross into the next hour between them.
    FixedClock clock(DateTime::nowUtc());
    // Takes the road's own collaborators and replaces the clock alone, so the new service still
    // works on the same card and folders.
    InvoiceService::Collaborators c = road.invoiceCollaborators();
    c.clock = &clock;
    road.invoices = std::make_shared<InvoiceService>(c);
    road.configureAndEnterPin();
    const InvoiceResult first = runTask(road.invoices->createTestInvoice());
    const InvoiceResult second = runTask(road.invoices->createTestInvoice());
    // The card counts each signing, so the invoice numbers differ although the time is the same.
    EXPECT_NE(first.invoiceNumber, second.invoiceNumber);

    const QStringList records = stored(DataType::response);
    ASSERT_EQ(records.size(), 2);
    std::vector<std::string> posNumbers;
    for (const QString& name : records) {
        // Each under a request id of its own: a repeated id would be stored with a suffix.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z0-9]{32}\\.json$")).match(name).hasMatch())
            << name.toStdString();
        // Read from the files and not through the service, which offers only the last record here,
        // while both POS numbers are needed.
        const auto record = SignedInvoiceRecord::fromJson(
            *json::tryParse(readFileWhole(road.folder(DataType::response) + QLatin1Char('/') + name).toStdString()));
        posNumbers.push_back(*record.request.invoiceNumber);
    }
    EXPECT_EQ(posNumbers[0], posNumbers[1]);
    // The number is derived from local time, so the expected one is computed from the same fixed
    // clock's local reading, although the clock was set from UTC.
    EXPECT_EQ(posNumbers[0], testInvoicePosNumber(clock.nowLocal()));
}

} // namespace
} // namespace orvane
