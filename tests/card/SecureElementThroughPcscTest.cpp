/*
 * Runs the secure-element service against a card reached through the machine's real PC/SC service,
 * so these tests need a running pcscd with a virtual reader named "Virtual PCD 00 00". Commands go
 * from the secure-element service through a channel to the reader service and on to PC/SC. The
 * card's state outlives a single test, so PIN tries and sums are compared with values read
 * beforehand. A reader has to be selected and the card read before other operations, which the
 * retrying read helper does in one call.
 */
#include "base/Errors.h"
#include "card/CardReaderChannel.h"
#include "card/CardReaderService.h"
#include "card/SecureElementService.h"
#include "secure_element/SignInvoice.h"
#include "services/storage/SecureStorage.h"
#include "services/storage/SecureStorageService.h"
#include "support/CardControl.h"
#include "support/FakePcsc.h"
#include "support/RunTask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

using test::controlCard;

// The product's card road over the machine's pcscd: readers, transport, secure element.
class SecureElementThroughPcscTest : public ::testing::Test {
protected:
    SecureElementThroughPcscTest()
    {
        // The body can use scheduler because default member initializers run before it. The reader
        // service gets a factory for its storage service, and the captured shared_ptr keeps the
        // in-memory store alive for as long as that factory exists.
        auto storage = std::make_shared<SecureStorage>(std::make_shared<test::MemorySecretStore>(), scheduler);
        reader = std::make_shared<CardReaderService>(
            systemPcsc(), scheduler, [storage] { return std::make_shared<SecureStorageService>(storage); });
        secureElement = std::make_shared<SecureElementService>(std::make_shared<CardReaderChannel>(reader), nullptr,
                                                               nullptr, Clock::system());
    }

    // Reads the card, waiting while the reader settles after an insertion.
    std::shared_ptr<SecureElementInfo> readWhenReady()
    {
        // Selection stands outside the retry loop, so a failure here ends the test at once instead
        // of being retried.
        test::runTask(reader->selectReader("Virtual PCD 00 00"));
        const auto until = std::chrono::steady_clock::now() + 15s;
        for (;;) {
            try {
                return test::runTask(secureElement->readSecureElement());
            } catch (const std::exception&) {
                // The deadline is checked only after a failed attempt, so at least one read is
                // made and a read begun before the 15 s are up may end later. The bare throw
                // passes on the last failure, which tells more than a plain timeout would.
                if (std::chrono::steady_clock::now() > until)
                    throw;
                std::this_thread::sleep_for(250ms);
            }
        }
    }

    SignInvoiceRequest saleOf(double total)
    {
        TaxItem vat;
        vat.label = "A";
        vat.rate = 20;
        // The total includes the tax, so at 20 % the tax is 20/120, or one sixth, of it: a total
        // of 120 holds 20 of tax on a net 100.
        vat.amount = total / 6;
        vat.categoryType = 0;
        vat.categoryName = "VAT";
        vat.orderId = 1;
        SignInvoiceRequestBuilder builder;
        builder.setDateTime(DateTime::nowUtc())
            .setTaxPayerId("123456789")
            .setInvoiceType(InvoiceType::normal)
            .setTransactionType(TransactionType::sale)
            .setTotalAmount(total)
            .setTaxCategories({vat})
            .setTaxGroupRevision(7);
        return builder.build();
    }

    std::shared_ptr<Scheduler> scheduler = Scheduler::system();
    std::shared_ptr<CardReaderService> reader;
    std::shared_ptr<SecureElementService> secureElement;
};

} // namespace

TEST_F(SecureElementThroughPcscTest, ReadsVerifiesSignsAndReadsTheAmountStatus)
{
    const auto readers = test::runTask(reader->listReaders());
    ASSERT_NE(std::find(readers.begin(), readers.end(), "Virtual PCD 00 00"), readers.end());

    const auto info = readWhenReady();
    EXPECT_EQ(info->appletVersion, "3.2.5");
    // Fatal, because the next lines dereference the certificate.
    ASSERT_TRUE(info->certificateInfo);
    EXPECT_EQ(info->certificateInfo->serialNumber, "AB12CD34");
    EXPECT_EQ(taxpayerIdFromCertificate(*info->certificateInfo), "123456789");

    const auto triesBefore = test::runTask(secureElement->getPinAttemptsRemaining());
    ASSERT_TRUE(triesBefore);
    // One wrong PIN costs one try and the right one gives it back, so the test leaves the counter
    // as it found it and repeated runs don't use up the card's tries.
    EXPECT_EQ(test::runTask(secureElement->verifyPin("9999")), ResponseCode::pinNotOK);
    EXPECT_EQ(test::runTask(secureElement->getPinAttemptsRemaining()), *triesBefore - 1);
    EXPECT_EQ(test::runTask(secureElement->verifyPin("1234")), ResponseCode::pinOK);
    EXPECT_EQ(test::runTask(secureElement->getPinAttemptsRemaining()), *triesBefore);

    const auto before = test::runTask(secureElement->getAmountStatus());
    const SignedInvoice signedInvoice = test::runTask(secureElement->signInvoice(saleOf(120)));
    const SignResult& signed_ = signedInvoice.signResult;
    EXPECT_EQ(signed_.tin, "123456789");
    EXPECT_EQ(signed_.totalAmount, 120);
    EXPECT_FALSE(signed_.signature.empty());
    // The amount status read in the signing's own operation is the card's.
    const auto after = test::runTask(secureElement->getAmountStatus());
    // The card counts in ten-thousandths: 120 becomes 120 * 10,000 = 1,200,000. Adding this to the
    // earlier sum keeps the check independent of invoices signed before.
    EXPECT_EQ(after.sum, before.sum + 1'200'000u);
    EXPECT_EQ(signedInvoice.amountStatus, after);
}

TEST_F(SecureElementThroughPcscTest, CardRemovedMidOperationFailsWithTheCardCodeAndTheNextReadWorks)
{
    readWhenReady();
    // With the PIN accepted first, a missing PIN can't be the reason why the amount status fails
    // below.
    ASSERT_EQ(test::runTask(secureElement->verifyPin("1234")), ResponseCode::pinOK);
    controlCard("remove-after 1");
    try {
        test::runTask(secureElement->getAmountStatus());
        ADD_FAILURE() << "the removed card still answered";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seCommunicationFailed);
    }
    controlCard("insert");
    // The same service objects are used again after the insertion, so this also shows that they
    // recover without being rebuilt.
    const auto info = readWhenReady();
    EXPECT_FALSE(info->pin); // a new read carries no PIN
}
