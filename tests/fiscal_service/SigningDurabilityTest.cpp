// Every invoice the card signs ends as a stored record and an audit package: nothing is
// signed that cannot be stored, an intent is on disk while the card signs, and a lost
// answer or a crash is resolved against the card's last invoice.
#include "fiscal_service/InvoiceService.h"
#include "fiscal_service/SigningIntent.h"
#include "fiscal_service/SigningRecovery.h"
#include "server/StatusCollector.h"

#include "async/Files.h"
#include "base/Errors.h"
#include "services/storage/StorageSpace.h"
#include "support/AuditPackageReader.h"
#include "support/FiscalRoad.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

namespace orvane {
namespace {

using test::FiscalRoad;
using test::runTask;

// Compares the class byte and the instruction byte, so 88 13 matches and 00 13 does not. The size
// check keeps a command shorter than two bytes from being read past its end.
bool isSign(const Bytes& command)
{
    return command.size() > 1 && command[0] == 0x88 && command[1] == 0x13;
}
// Looks at the instruction byte alone, whatever the class byte is.
bool isReadLastInvoice(const Bytes& command)
{
    return command.size() > 1 && command[1] == 0x15;
}

using SimulatorChannelFilter = test::SimulatorChannel::AnswerFilter;

// Goes through the same parser as a POS body, so the tests sign what a v3 client would send. The
// price is a parameter so that a test can tell its invoices apart.
InvoiceRequest sale(double price = 100.07)
{
    InvoiceRequest request = InvoiceRequest::parse(test::sampleSaleBody(price), PosProtocol::v3);
    request.journalLanguage = "sr-Cyrl-RS";
    return request;
}

// A plain file where a folder should be: nothing can be written into it, not even by root.
void blockFolder(const QString& folder)
{
    // The folder goes with all its content, so files stored earlier in the test are lost as well.
    // Tests that block a folder therefore check single files afterwards and do not count them.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile placeholder(folder);
    ASSERT_TRUE(placeholder.open(QIODevice::WriteOnly));
}
void unblockFolder(const QString& folder)
{
    // The placeholder has to go first, since a folder cannot be made where a file of that name
    // stands. The folder comes back empty.
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkpath(folder));
}

// Builds on a FiscalRoad per test, with its own simulated card, channel and folders, so counters
// and files start fresh. The tests break things through the channel's answer filter or through the
// folders, then compare the card's own count with what is on disk.
class SigningDurabilityTest : public ::testing::Test {
protected:
    FiscalRoad road;

    // Runs the signing to its end, so its result or its exception arrives here. Tests that need
    // two signings at once call the service directly and keep the tasks.
    InvoiceResult fiscalize(const InvoiceRequest& request, const std::string& requestId)
    {
        return runTask(road.invoices->fiscalize(request, requestId));
    }
    // There is one path per UID folder, not one per request, so at most one signing can have its
    // intent on disk at a time.
    QString intentPath() const { return signingIntentPath(road.uidFolder()); }
    // Records are named by the POS's request ID, packages by the invoice number. A package can
    // therefore be looked up only once the card has given the number.
    QString recordPath(const std::string& requestId) const
    {
        return road.folder(DataType::response) + QLatin1Char('/') + QString::fromStdString(requestId)
            + QStringLiteral(".json");
    }
    QString packagePath(const std::string& invoiceNumber) const
    {
        return road.folder(DataType::outbox) + QLatin1Char('/') + QString::fromStdString(invoiceNumber)
            + QStringLiteral(".json");
    }
    // What TaxCore reads from the invoice's package.
    std::string openedPackage(const std::string& invoiceNumber) const
    {
        // Opening the package lets tests compare its content and not the encrypted bytes, which
        // need not be equal for two packages of the same invoice. The file must exist and hold
        // valid JSON.
        const Json package = *json::tryParse(readFileWhole(packagePath(invoiceNumber)).toStdString());
        return test::openAuditPackage(test::cardKeys().taxCoreKey, package["key"], package["iv"], package["payload"]);
    }
    // Read from the simulated card itself and not from the service, so it also counts signatures
    // whose answer was lost on the way.
    int signedByCard() const { return road.card->state().totalCounter; }
    // Counts the sign commands recorded since the channel's last clearRecords(), including those
    // whose answer a filter replaced or dropped.
    int signCommandsSent() const
    {
        int n = 0;
        for (const Bytes& command : road.channel->commands())
            n += isSign(command);
        return n;
    }
    // The intent as it is on disk when the card receives the sign command.
    void captureIntentAtSigning(QByteArray& captured)
    {
        // The filter runs after the card has handled the command and before the service sees the
        // answer, which is the moment a crash would strike. It writes through a reference, and a
        // later signing overwrites the capture unless the filter is removed.
        road.channel->setAnswerFilter([this, &captured](const Bytes& command, Bytes answer) {
            if (isSign(command))
                captured = readFileWhole(intentPath());
            return answer;
        });
    }
    // The reserve is given at construction, so changing it means a new InvoiceService on the same
    // card, folders and environment.
    void useStorageReserve(std::uint64_t reserve)
    {
        auto collaborators = road.invoiceCollaborators();
        collaborators.storageReserve = reserve;
        road.invoices = std::make_shared<InvoiceService>(collaborators);
    }
};

TEST_F(SigningDurabilityTest, NothingIsSignedWhenTheInvoiceCouldNotBeStored)
{
    road.configureAndEnterPin();
    // fault sets up one obstacle and mend takes it away again, so each case starts from a working
    // road and its code can be blamed on that obstacle alone.
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::function<void()> mend;
        ResponseCode code;
    };
    const QString response = road.folder(DataType::response);
    const QString outbox = road.folder(DataType::outbox);
    // Half the 64-bit maximum is about 9.2 exabytes, more than the disk can have free, so the
    // space check must fail. Mending sets the reserve to 4u << 20, which is 4 MiB.
    const Case cases[] = {
        {"response folder refuses writes", [&] { blockFolder(response); }, [&] { unblockFolder(response); },
         ResponseCode::auditFolderAccessDenied},
        {"outbox refuses writes", [&] { blockFolder(outbox); }, [&] { unblockFolder(outbox); },
         ResponseCode::auditFolderAccessDenied},
        {"disk without the reserve", [&] { useStorageReserve(std::numeric_limits<std::uint64_t>::max() / 2); },
         [&] { useStorageReserve(4u << 20); }, ResponseCode::notEnoughSpaceForAudit},
    };
    for (const Case& c : cases) {
        c.fault();
        const int before = signedByCard();
        // Earlier commands are forgotten here, so the count of sign commands below belongs to this
        // case.
        road.channel->clearRecords();
        try {
            fiscalize(sale(), "refused");
            ADD_FAILURE() << c.name << ": signed";
        } catch (const SdcRefusal& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            // rfind with position 0 tests for a prefix. The rest of the message varies with the
            // obstacle and is left open.
            EXPECT_EQ(e.message().rfind("Signed invoices cannot be stored, nothing was signed: ", 0), 0u)
                << e.message();
        }
        EXPECT_EQ(signedByCard(), before) << c.name;
        EXPECT_EQ(signCommandsSent(), 0) << c.name;
        EXPECT_FALSE(QFile::exists(intentPath())) << c.name;
        c.mend();
    }
    // Shows that the refusals left nothing behind that would hold signing once the obstacles are
    // gone.
    const InvoiceResult after = fiscalize(sale(), "after");
    EXPECT_EQ(after.totalCounter, signedByCard());
}

TEST_F(SigningDurabilityTest, TheIntentIsOnDiskWhileTheCardSignsAndGoesOnceBothFilesAreWritten)
{
    road.configureAndEnterPin();
    QByteArray captured;
    captureIntentAtSigning(captured);
    const InvoiceRequest request = sale();
    const InvoiceResult result = fiscalize(request, "pos-17");

    // An intent written only after the sign command would have left the capture empty. The fields
    // compared here are what recovery needs to tie a signature to its request and its card.
    const SigningIntent intent = SigningIntent::fromJson(*json::tryParse(captured.toStdString()));
    EXPECT_EQ(intent.requestId, "pos-17");
    EXPECT_EQ(intent.request, request);
    EXPECT_EQ(intent.uid, test::cardKeys().identity.uid);
    EXPECT_FALSE(QFile::exists(intentPath()));
    EXPECT_TRUE(QFile::exists(recordPath("pos-17")));
    EXPECT_TRUE(QFile::exists(packagePath(result.invoiceNumber)));
}

TEST_F(SigningDurabilityTest, ACardRefusalDropsTheIntent)
{
    road.configureAndEnterPin();
    // The status is injected for instruction 0x13, the one isSign() looks for. A clear refusal by
    // the card means nothing was signed, so the intent can go without asking for the last invoice.
    road.card->injectStatus(0x6308, std::uint8_t{0x13}); // invalid invoice data
    EXPECT_THROW(fiscalize(sale(), "refused-by-card"), SdcException);
    EXPECT_FALSE(QFile::exists(intentPath()));
    EXPECT_FALSE(QFile::exists(recordPath("refused-by-card")));
}

TEST_F(SigningDurabilityTest, ALostSignAnswerIsReadBackFromTheCardAndThePosGetsItsInvoice)
{
    road.configureAndEnterPin();
    bool lost = false;
    // When the filter throws, the card has already signed and counted; just the answer is lost.
    // The flag limits this to the first sign command, and the read-back that follows passes.
    road.channel->setAnswerFilter([&lost](const Bytes& command, Bytes answer) {
        if (isSign(command) && !lost) {
            lost = true;
            throw std::runtime_error("reader gone after the card signed");
        }
        return answer;
    });
    const InvoiceRequest request = sale();
    const InvoiceResult result = fiscalize(request, "lost-answer");

    EXPECT_TRUE(lost);
    EXPECT_EQ(result.totalCounter, signedByCard());
    // Sending the command again would use up a second counter for the same sale, so the service
    // has to ask for the last invoice instead.
    EXPECT_EQ(signCommandsSent(), 1); // read back, never signed twice
    EXPECT_EQ(road.secureElement->knownLastInvoice(), (KnownLastInvoice{true, signedByCard()}));
    // The stored record must match the result given to the POS byte for byte, although both were
    // rebuilt from the read-back.
    EXPECT_EQ(readFileWhole(recordPath("lost-answer")).toStdString(),
              json::write(SignedInvoiceRecord{request, result}.toJson()));
    EXPECT_TRUE(QFile::exists(packagePath(result.invoiceNumber)));
    EXPECT_FALSE(QFile::exists(intentPath()));
}

TEST_F(SigningDurabilityTest, ASignatureWhoseAnswerAndReadBackAreLostIsStoredAtTheNextPinEntry)
{
    road.configureAndEnterPin();
    bool failing = true;
    // With the read-back failing too, the service cannot tell whether the card signed. That is why
    // the intent has to stay, unlike after a refusal by the card.
    road.channel->setAnswerFilter([&failing](const Bytes& command, Bytes answer) {
        if (failing && (isSign(command) || isReadLastInvoice(command)))
            throw std::runtime_error("service gone");
        return answer;
    });
    try {
        fiscalize(sale(), "pcscd-died");
        FAIL() << "answered without the card";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seCommunicationFailed);
    }
    // The intent is now the only trace on disk of a signature the card has counted. Dropping it
    // here would lose the invoice.
    EXPECT_TRUE(QFile::exists(intentPath()));
    EXPECT_FALSE(road.invoices->findSignedInvoice("pcscd-died").has_value());
    // The card may have counted: its last invoice is not known until it is read again.
    EXPECT_FALSE(road.secureElement->knownLastInvoice().known);

    failing = false;
    // Entering the PIN triggers the recovery: the last invoice is read, matched to the intent, and
    // record and package are written without a new signature.
    EXPECT_EQ(runTask(road.initializer->initializeWithPin(test::kRoadPin)), ResponseCode::allOK);
    const auto found = road.invoices->findSignedInvoice("pcscd-died");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->result.totalCounter, signedByCard());
    EXPECT_TRUE(QFile::exists(packagePath(found->result.invoiceNumber)));
    EXPECT_FALSE(QFile::exists(intentPath()));
    EXPECT_EQ(road.secureElement->knownLastInvoice(), (KnownLastInvoice{true, signedByCard()}));
}

TEST_F(SigningDurabilityTest, AnInterruptedSigningIsRebuiltExactlyAsTheNormalRoadStoredIt)
{
    road.configureAndEnterPin();
    QByteArray captured;
    captureIntentAtSigning(captured);
    // A normal signing supplies the reference: its record bytes, its opened package and the intent
    // caught while the card signed.
    const InvoiceResult result = fiscalize(sale(99.5), "crashed");
    road.channel->setAnswerFilter({});
    const QByteArray record = readFileWhole(recordPath("crashed"));
    const std::string audit = openedPackage(result.invoiceNumber);

    struct Case {
        const char* name;
        bool removeRecord;
        bool removePackage;
    };
    // The record is written before the package, so a kill between the two leaves the record alone.
    // Each round ends with both files restored, which is why the next one can insist that its
    // removals succeed.
    for (const Case& c : {Case{"killed before both files", true, true}, Case{"killed between the files", false, true},
                          Case{"killed before the intent went", false, false}}) {
        // The state a kill -9 at that moment leaves: the intent and what was written by then.
        if (c.removeRecord) {
            ASSERT_TRUE(QFile::remove(recordPath("crashed")));
        }
        if (c.removePackage) {
            ASSERT_TRUE(QFile::remove(packagePath(result.invoiceNumber)));
        }
        // The normal signing had dropped its intent, so it is put back to make the signing look
        // interrupted.
        writeFileWhole(intentPath(), captured);

        // Must cope with files that are already there: in the last case both exist, and the
        // recovery has to leave them equal to the reference and just remove the intent.
        runTask(road.invoices->recoverInterruptedSigning());
        EXPECT_EQ(readFileWhole(recordPath("crashed")), record) << c.name;
        EXPECT_EQ(openedPackage(result.invoiceNumber), audit) << c.name;
        EXPECT_EQ(QDir(road.folder(DataType::response)).entryList(QDir::Files).size(), 1) << c.name;
        EXPECT_FALSE(QFile::exists(intentPath())) << c.name;
    }
}

TEST_F(SigningDurabilityTest, AnIntentTheCardDidNotSignIsDroppedAndTheNextInvoiceSigns)
{
    road.configureAndEnterPin();
    QByteArray first;
    captureIntentAtSigning(first);
    fiscalize(sale(10), "first");
    road.channel->setAnswerFilter({});
    // The card's last invoice is a later one: the intent's sign command never reached it.
    fiscalize(sale(20), "second");
    // The intent belongs to the first sale while the card's last invoice is now the second.
    // Recovery must not attach the second signature to the first request.
    writeFileWhole(intentPath(), first);

    const InvoiceResult third = fiscalize(sale(30), "third");
    EXPECT_EQ(third.totalCounter, signedByCard());
    // Three signatures, three files in each folder: the stale intent added no record and no
    // package of its own.
    EXPECT_EQ(QDir(road.folder(DataType::response)).entryList(QDir::Files).size(), 3);
    EXPECT_EQ(QDir(road.folder(DataType::outbox)).entryList(QDir::Files).size(), 3);
    EXPECT_FALSE(QFile::exists(intentPath()));
}

// Refuses every read of the card's last invoice with the status word while `refusing` holds.
SimulatorChannelFilter refuseLastInvoiceReads(const bool& refusing, std::uint16_t statusWord)
{
    // The card has already carried out the read; its answer is replaced by the two status bytes,
    // so 0x6985 becomes 69 85. The flag is held by reference and must outlive the filter.
    return [&refusing, statusWord](const Bytes& command, Bytes answer) {
        if (refusing && isReadLastInvoice(command))
            return Bytes{static_cast<std::uint8_t>(statusWord >> 8), static_cast<std::uint8_t>(statusWord & 0xFF)};
        return answer;
    };
}

TEST_F(SigningDurabilityTest, OnlyTheCardsWordThatItSignedNoneDropsAnInterruptedSigning)
{
    // The intent of a signing this card never received (made on another road of the same card).
    QByteArray intent;
    {
        FiscalRoad other;
        other.configureAndEnterPin();
        other.channel->setAnswerFilter([&intent, &other](const Bytes& command, Bytes answer) {
            if (isSign(command))
                intent = readFileWhole(signingIntentPath(other.uidFolder()));
            return answer;
        });
        // Temporaries are enough as arguments here, because runTask finishes the signing within
        // the same expression.
        runTask(other.invoices->fiscalize(sale(), "elsewhere"));
    }
    ASSERT_FALSE(intent.isEmpty());
    road.configureAndEnterPin();
    // This road's card has signed nothing, so its true answer about a last invoice is that there
    // is none. The foreign intent is thus certain to be unsigned, but the service may conclude
    // that only from the card.
    ASSERT_EQ(signedByCard(), 0);
    writeFileWhole(intentPath(), intent);

    struct Case {
        const char* name;
        std::function<void()> fault;
    };
    // Switched on just around the attempt, so each fault meets the reading of the last invoice
    // during fiscalize() and nothing else.
    bool refusing = false;
    const Case cases[] = {
        {"applet not selected (69 85)", [&] { road.channel->setAnswerFilter(refuseLastInvoiceReads(refusing, 0x6985)); }},
        {"PIN verification required (63 01)",
         [&] { road.channel->setAnswerFilter(refuseLastInvoiceReads(refusing, 0x6301)); }},
        {"a status word without a meaning (6F 01)",
         [&] { road.channel->setAnswerFilter(refuseLastInvoiceReads(refusing, 0x6F01)); }},
        {"the reader gone during the read",
         [&] {
             road.channel->setAnswerFilter([&refusing](const Bytes& command, Bytes answer) {
                 if (refusing && isReadLastInvoice(command))
                     throw std::runtime_error("reader gone");
                 return answer;
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the log line looked for below must come from this case and
        // not from an earlier one.
        test::LogCapture log;
        c.fault();
        refusing = true;
        try {
            // A new invoice first has the leftover intent resolved. Signing now would replace the
            // card's last invoice, and with it the only proof of what happened to the earlier one.
            fiscalize(sale(), "held");
            ADD_FAILURE() << "signed while an earlier signing was not resolved";
        } catch (const SdcException& e) {
            EXPECT_EQ(e.code(), ResponseCode::seCommunicationFailed);
        }
        refusing = false;
        road.channel->setAnswerFilter({});
        EXPECT_EQ(signedByCard(), 0);
        // The records are not cleared between the cases, so this covers every attempt made so far.
        EXPECT_EQ(signCommandsSent(), 0);
        EXPECT_TRUE(QFile::exists(intentPath()));
        EXPECT_TRUE(log.contains(invoice_text::kIntentKept));
        // What was known of the card stays known: it has signed none.
        EXPECT_EQ(road.secureElement->knownLastInvoice(), (KnownLastInvoice{true, std::nullopt}));
    }

    // The card answers that it has signed none yet (6A 88): the intent goes and the invoice signs.
    const InvoiceResult result = fiscalize(sale(), "after");
    // The counter is 1 because none of the held attempts, nor the intent from the other road, was
    // ever signed by this card.
    EXPECT_EQ(result.totalCounter, 1);
    EXPECT_EQ(signedByCard(), 1);
    EXPECT_FALSE(QFile::exists(intentPath()));
}

TEST_F(SigningDurabilityTest, ASignatureWhoseLastInvoiceTheCardRefusesIsStoredOnceTheCardTellsIt)
{
    road.configureAndEnterPin();
    QByteArray captured;
    captureIntentAtSigning(captured);
    const InvoiceResult result = fiscalize(sale(99.5), "crashed");
    road.channel->setAnswerFilter({});
    const QByteArray record = readFileWhole(recordPath("crashed"));
    // What a kill -9 right after the card's signature leaves.
    ASSERT_TRUE(QFile::remove(recordPath("crashed")));
    // Both files go and the intent comes back, so the signature now exists on the card alone.
    ASSERT_TRUE(QFile::remove(packagePath(result.invoiceNumber)));
    writeFileWhole(intentPath(), captured);
    ++road.generation; // the program starts anew: nothing is known of the card

    bool refusing = true;
    road.channel->setAnswerFilter(refuseLastInvoiceReads(refusing, 0x6985));
    test::LogCapture log;
    // An unresolved signing does not fail the PIN entry. The intent stays, the log names its
    // request, and the matter waits for a later try.
    EXPECT_EQ(runTask(road.initializer->initializeWithPin(test::kRoadPin)), ResponseCode::allOK);
    EXPECT_TRUE(QFile::exists(intentPath()));
    EXPECT_FALSE(QFile::exists(recordPath("crashed")));
    EXPECT_TRUE(log.contains(invoice_text::kIntentKept + std::string("crashed")));
    // The status shows the last invoice number as unknown, and learns nothing from a refusal.
    const std::string uid = test::cardKeys().identity.uid;
    // A refusal must not be taken as "no invoice yet": the number is empty and the card's last
    // invoice stays unknown, where a card that has signed none would be known.
    EXPECT_EQ(runTask(road.secureElement->getLastInvoiceNumber(uid)), std::nullopt);
    EXPECT_FALSE(road.secureElement->knownLastInvoice().known);

    // The next PIN entry finds the card telling: the signature is stored as the normal road stored it.
    refusing = false;
    EXPECT_EQ(runTask(road.initializer->initializeWithPin(test::kRoadPin)), ResponseCode::allOK);
    EXPECT_EQ(readFileWhole(recordPath("crashed")), record);
    EXPECT_TRUE(QFile::exists(packagePath(result.invoiceNumber)));
    EXPECT_FALSE(QFile::exists(intentPath()));
    // The number joins the UID twice with the counter, so counter 1 gives the UID, a dash, the UID
    // again and "-1".
    EXPECT_EQ(runTask(road.secureElement->getLastInvoiceNumber(uid)),
              uid + "-" + uid + "-" + std::to_string(result.totalCounter));
    // The counter has not moved since the first signing, so the recovery read the signature back
    // and did not make a new one.
    EXPECT_EQ(signedByCard(), result.totalCounter);
}

TEST_F(SigningDurabilityTest, AnUnreadableIntentIsSetAsideForTheAuditorAndSigningGoesOn)
{
    road.configureAndEnterPin();
    // JSON cut off in the middle, as a half-written file would be. It yields no request to match
    // with the card's last invoice, so it cannot be resolved.
    writeFileWhole(intentPath(), "{\"requestId\": ");
    fiscalize(sale(), "after-garbage");
    EXPECT_FALSE(QFile::exists(intentPath()));
    const QStringList setAside
        = QDir(road.folder(DataType::bad)).entryList({QStringLiteral("signing-intent-*.json")}, QDir::Files);
    // The file keeps its exact bytes under a new name in the bad folder, so signing is not held up
    // and the evidence is not lost.
    ASSERT_EQ(setAside.size(), 1);
    EXPECT_EQ(readFileWhole(road.folder(DataType::bad) + QLatin1Char('/') + setAside.front()), "{\"requestId\": ");
}

TEST_F(SigningDurabilityTest, AWriteThatFailsAfterTheSignatureKeepsTheInvoiceAndHoldsSigningUntilStored)
{
    road.configureAndEnterPin();
    // The package goes to TaxCore only once record and package are both stored.
    std::vector<std::string> handedOver;
    // The callback is a construction argument, so the service is rebuilt with one that notes each
    // invoice number handed over.
    auto collaborators = road.invoiceCollaborators();
    collaborators.auditPackageStored = [&handedOver](StoredAuditPackage stored) {
        handedOver.push_back(stored.package.invoiceNumber);
    };
    road.invoices = std::make_shared<InvoiceService>(collaborators);
    for (DataType blocked : {DataType::response, DataType::outbox}) {
        // The disk fails between the check and the write: while the card signs.
        const QString folder = road.folder(blocked);
        // Blocking the folder during the sign command gets past the check made before signing, so
        // the failure comes when the card has already counted. The filter refers to a variable of
        // this loop round and is removed before the round ends.
        road.channel->setAnswerFilter([&folder](const Bytes& command, Bytes answer) {
            if (isSign(command))
                blockFolder(folder);
            return answer;
        });
        const std::string requestId = std::string("late-") + std::string(dataTypeName(blocked));
        const InvoiceResult result = fiscalize(sale(), requestId);
        road.channel->setAnswerFilter({});

        // The POS has its invoice; the other file is written, the intent keeps the rest.
        EXPECT_EQ(result.totalCounter, signedByCard());
        // The two writes do not depend on each other: with the record blocked the package is still
        // written, and the other way round.
        if (blocked == DataType::response) {
            EXPECT_TRUE(QFile::exists(packagePath(result.invoiceNumber)));
        } else {
            EXPECT_TRUE(QFile::exists(recordPath(requestId)));
        }
        EXPECT_TRUE(QFile::exists(intentPath()));
        EXPECT_EQ(road.invoices->unstoredCount(), 1u);
        // Taken while one file is still missing. If the package had been handed over too early,
        // the count would not rise by one after the folder is mended.
        const std::size_t handedBefore = handedOver.size();
        EXPECT_EQ(road.invoices->storageFault(), ResponseCode::auditFolderAccessDenied);
        StatusCollector::Sources sources;
        sources.storageFault = road.invoices->storageFault();
        const StatusInfo held = runTask(StatusCollector::collect(road.env, sources));
        // The storage fault has to reach the POS through the status as well, where it is expected
        // as code 3102 in the gsc list.
        EXPECT_NE(std::find(held.gsc.begin(), held.gsc.end(), 3102), held.gsc.end());

        const int before = signedByCard();
        try {
            fiscalize(sale(), "held");
            ADD_FAILURE() << "signed while an invoice waits to be stored";
        } catch (const SdcRefusal& e) {
            // The refusal names the invoice that waits to be stored, not the one being refused, so
            // the operator can see what holds signing up.
            EXPECT_NE(e.message().find(result.invoiceNumber), std::string::npos) << e.message();
        }
        EXPECT_EQ(signedByCard(), before);

        unblockFolder(folder);
        // The road's scheduler moves only when told to. One second is enough for the service's
        // retry to run, with no new invoice or PIN entry needed.
        road.scheduler->advance(std::chrono::seconds(1));
        EXPECT_EQ(road.invoices->unstoredCount(), 0u);
        EXPECT_FALSE(road.invoices->storageFault().has_value());
        EXPECT_TRUE(QFile::exists(recordPath(requestId)));
        EXPECT_TRUE(QFile::exists(packagePath(result.invoiceNumber)));
        EXPECT_FALSE(QFile::exists(intentPath()));
        // Exactly one more hand-over, made now that both files are stored; the retry must not send
        // the package twice.
        ASSERT_EQ(handedOver.size(), handedBefore + 1);
        EXPECT_EQ(handedOver.back(), result.invoiceNumber);
    }
    const InvoiceResult mended = fiscalize(sale(), "mended");
    EXPECT_EQ(mended.totalCounter, signedByCard());
}

TEST_F(SigningDurabilityTest, ASigningQueuedBehindOneWhoseFileFailedIsRefusedUnderTheCardLock)
{
    road.configureAndEnterPin();
    const QString response = road.folder(DataType::response);
    // The folder is blocked once. Should a second sign command get through, isDir() is already
    // false and the blocking is not tried on a plain file.
    road.channel->setAnswerFilter([&response](const Bytes& command, Bytes answer) {
        if (isSign(command) && QFileInfo(response).isDir())
            blockFolder(response);
        return answer;
    });
    const int before = signedByCard();
    // Both pass the checks before the card; the second waits for the card behind the first.
    const InvoiceRequest request = sale();
    const std::string firstId = "first"; // the arguments outlive the calls, as they must
    const std::string queuedId = "queued";
    // Both tasks get going when they are created, so the second passes its storage check while the
    // folder still works and then waits for the card.
    Task<InvoiceResult> first = road.invoices->fiscalize(request, firstId);
    Task<InvoiceResult> queued = road.invoices->fiscalize(request, queuedId);
    EXPECT_EQ(runTask(std::move(first)).totalCounter, before + 1);
    // The storage state has to be checked again once the card is free, as the first check was made
    // before the first signing's write had failed.
    EXPECT_THROW(runTask(std::move(queued)), SdcRefusal);
    EXPECT_EQ(signedByCard(), before + 1);
    // There is one intent path, so a queued signing that wrote its own intent would have
    // overwritten the one still needed for the first invoice.
    const SigningIntent kept = *readSigningIntent(road.uidFolder());
    EXPECT_EQ(kept.requestId, "first");
    unblockFolder(response);
}

TEST_F(SigningDurabilityTest, AnIntentOfTheSigningHoldingTheCardIsNotTakenForAnInterruptedOne)
{
    road.configureAndEnterPin();
    // Leaves just the commands of the two signings below for the count at the end.
    road.channel->clearRecords();
    // The second invoice arrives while the card signs the first, whose intent is on disk.
    const InvoiceRequest request = sale();
    const std::string arriving = "arriving"; // outlives the call, as fiscalize's arguments must
    // Holds the task because it is created inside the filter but awaited outside it. Being empty
    // also marks that the second invoice has not arrived yet.
    std::optional<Task<InvoiceResult>> second;
    road.channel->setAnswerFilter([&](const Bytes& command, Bytes answer) {
        // Without the check on second, the second invoice's own sign command would start another
        // signing from here and replace the task.
        if (isSign(command) && !second) {
            EXPECT_TRUE(QFile::exists(intentPath()));
            second.emplace(road.invoices->fiscalize(request, arriving));
        }
        return answer;
    });
    const int firstCounter = runTask(road.invoices->fiscalize(request, "holding")).totalCounter;
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(runTask(std::move(*second)).totalCounter, firstCounter + 1);
    // Resolving an interrupted signing means reading the card's last invoice, so a count of zero
    // shows that the intent on disk was recognised as belonging to a running signing.
    int lastInvoiceReads = 0;
    for (const Bytes& command : road.channel->commands())
        lastInvoiceReads += isReadLastInvoice(command);
    EXPECT_EQ(lastInvoiceReads, 0) << "a live signing was resolved as an interrupted one";
}

// The card's context is reset while a POS invoice waits behind another signing: once it has
// the card, the invoice is refused as with no card, before any intent or signature.
TEST_F(SigningDurabilityTest, AnInvoiceWhoseContextWentWhileItWaitedForTheCardIsRefusedUnsigned)
{
    road.configureAndEnterPin();
    const InvoiceRequest request = sale();
    const std::string holderId = "holder"; // outlives the call, as fiscalize's arguments must
    // Taken while the card's context is still there. The invoice thus waits with a readiness that
    // has become outdated by the time it gets the card.
    const SigningReadiness ready = road.invoices->readyToSign();
    InvoiceService::PosInvoice waiting;
    waiting.request = request;
    waiting.requestId = "waiting";
    // The context goes after the card has signed for the holder, so that invoice still ends
    // normally. The check keeps the reset from being repeated when it is already gone.
    road.channel->setAnswerFilter([this](const Bytes& command, Bytes answer) {
        if (isSign(command) && road.env->environmentContext())
            road.env->reset();
        return answer;
    });
    const int before = signedByCard();
    Task<InvoiceResult> holder = road.invoices->fiscalize(request, holderId);
    // Started second, so it queues behind the holder and does its last check after the reset.
    Task<InvoiceResult> queued = road.invoices->signPosInvoice(ready, std::move(waiting));
    EXPECT_EQ(runTask(std::move(holder)).totalCounter, before + 1);
    try {
        runTask(std::move(queued));
        ADD_FAILURE() << "signed for a card whose context had gone";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seIsNotPresent);
    }
    EXPECT_EQ(signedByCard(), before + 1);
    EXPECT_EQ(signCommandsSent(), 1);
    EXPECT_TRUE(QFile::exists(recordPath(holderId)));
    EXPECT_FALSE(QFile::exists(recordPath("waiting")));
    // The holder's intent went once its files were stored, and the refused invoice must not have
    // written one of its own.
    EXPECT_FALSE(QFile::exists(intentPath()));
}

// While the program stops or restarts its services, no new invoice reaches the card; the
// restart opens the service again.
TEST_F(SigningDurabilityTest, InvoicesArrivingWhileTheServicesGoAreRefusedUnsigned)
{
    road.configureAndEnterPin();
    road.invoices->refuseNewInvoices();
    const int before = signedByCard();
    try {
        fiscalize(sale(), "while-closing");
        ADD_FAILURE() << "signed while closing";
    } catch (const SdcRefusal& e) {
        EXPECT_EQ(e.code(), ResponseCode::seCommunicationFailed);
        EXPECT_EQ(e.message(), invoice_text::kClosing);
    }
    EXPECT_EQ(signedByCard(), before);
    EXPECT_FALSE(QFile::exists(recordPath("while-closing")));
    // A refused invoice must not stay counted as in flight.
    EXPECT_EQ(road.invoices->invoicesInFlight(), 0);
    road.invoices->acceptNewInvoices();
    // Opening the service again is enough: the same object signs the next invoice, and the refused
    // one has used no counter.
    EXPECT_EQ(fiscalize(sale(), "reopened").totalCounter, before + 1);
}

TEST_F(SigningDurabilityTest, APosThatWentWhileItsInvoiceWaitedForTheCardGetsNothingSigned)
{
    struct Case {
        const char* name;
        bool goneBeforeTheCard; // while it waits behind another signing
        bool goneWhileSigning;  // once the card has taken its sign command
        bool signs;
    };
    const Case cases[] = {
        {"StaysToTheEnd", false, false, true},
        {"GoesWhileQueued", true, false, false},
        {"GoesAfterTheCardBeganToSign", false, true, true},
    };
    road.configureAndEnterPin();
    const InvoiceRequest request = sale();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string holderId = std::string("holder-") + c.name; // outlive the calls
        const std::string queuedId = std::string("queued-") + c.name;
        bool gone = false;
        // Counts sign commands within one case: the first is the holder's and the second the
        // queued invoice's. That tells the filter when to let the POS go.
        int signsSeen = 0;
        road.channel->setAnswerFilter([&](const Bytes& command, Bytes answer) {
            if (isSign(command) && ++signsSeen == 1 && c.goneBeforeTheCard)
                gone = true; // the queued POS gives up while the holder signs
            if (isSign(command) && signsSeen == 2 && c.goneWhileSigning)
                gone = true;
            return answer;
        });
        const int before = signedByCard();
        Task<InvoiceResult> holder = road.invoices->fiscalize(request, holderId);
        // The extra argument is a function the service asks whether the POS has gone. It reads the
        // flag by reference, so a change made while the invoice waits is seen.
        Task<InvoiceResult> queued = road.invoices->fiscalize(request, queuedId, [&gone] { return gone; });
        EXPECT_EQ(runTask(std::move(holder)).totalCounter, before + 1);
        if (c.signs) {
            const InvoiceResult result = runTask(std::move(queued));
            // Once the card has taken the command, the invoice counts whether or not the POS still
            // listens, so it is stored as usual. The case that leaves during signing expects the
            // same as the one that stays.
            EXPECT_EQ(result.totalCounter, before + 2);
            EXPECT_TRUE(QFile::exists(recordPath(queuedId)));
            EXPECT_TRUE(QFile::exists(packagePath(result.invoiceNumber)));
        } else {
            try {
                runTask(std::move(queued));
                ADD_FAILURE() << "signed for a POS that had gone";
            } catch (const SdcRefusal& e) {
                // The service asks after the wait and before the intent is written, so the refusal
                // costs no counter and leaves no file.
                EXPECT_EQ(e.message(), invoice_text::kClientGone);
            }
            EXPECT_EQ(signedByCard(), before + 1);
            EXPECT_FALSE(QFile::exists(recordPath(queuedId)));
            EXPECT_FALSE(QFile::exists(intentPath()));
        }
        // The filter refers to variables of this round, so it is removed before they go out of
        // scope.
        road.channel->setAnswerFilter({});
    }
}

TEST(StorageSpaceTest, NearlyFullFromNinetyPercentInUse)
{
    struct Case {
        std::uint64_t available;
        std::uint64_t total;
        bool nearlyFull;
    };
    // The limit is inclusive: 10 free of 100 is 90 percent in use and counts as nearly full, 11
    // free is 89 percent and does not. A total of 0 says nothing about the disk and must not raise
    // the warning.
    for (const Case& c : {Case{11, 100, false}, Case{10, 100, true}, Case{0, 100, true}, Case{0, 0, false}})
        EXPECT_EQ((StorageSpace{c.available, c.total}.nearlyFull()), c.nearlyFull) << c.available << "/" << c.total;
}

// A signing that ends before it has the card (its card operation never began) leaves the mark
// of the signing that holds the card: a look meanwhile leaves that signing's intent to it.
TEST_F(SigningDurabilityTest, ASigningThatEndsWithoutTheCardLeavesTheIntentOfTheOneThatHoldsIt)
{
    road.configureAndEnterPin();
    // The recovery is built on its own, without an InvoiceService signing through it, so that the
    // guards' lifetimes can be steered by hand.
    auto recovery = std::make_shared<SigningRecovery>(
        SigningRecovery::Collaborators{[this] { return road.env; }, [this] { return road.secureElement; }}, nullptr);
    const auto context = road.env->environmentContext();
    ASSERT_TRUE(context);
    const auto intentOf = [&context](const std::string& requestId) {
        return SigningIntent::of(sale(), requestId, test::sampleCardSale(DateTime::nowUtc()), *context);
    };
    // Stands for the signing that has the card. Writing the intent puts its file on disk and marks
    // it as live for the recovery.
    SigningRecovery::IntentGuard holding(recovery, intentOf("holding"), road.uidFolder());
    runTask(holding.write());
    {
        // Destroyed at the end of this block without a write(), like a signing refused while it
        // waited. Its destructor must clear neither the mark nor the file of the other guard.
        const SigningRecovery::IntentGuard queued(recovery, intentOf("queued"), road.uidFolder());
    }
    // If the mark were lost, the recovery would take the intent for an interrupted one, and this
    // card, which has signed nothing, would let it be dropped.
    runTask(recovery->recoverInterruptedSigning());
    EXPECT_TRUE(QFile::exists(intentPath())) << "the intent of the signing that holds the card was resolved";
    // Ends the holding signing as one the card did not sign, so the guard does not go out of scope
    // with its outcome open.
    holding.notSigned();
}

} // namespace
} // namespace orvane
