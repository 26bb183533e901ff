/*
 * Checks the readers that turn a JSON string or integer into an enum value, and the functions that
 * turn enum values into text or numbers. The reader tests go through readAs, which folds a
 * selected code, a null and an ArgumentError into one string, so input and outcome can stand side
 * by side. Error messages are compared in full, so a change of wording in a reader fails here.
 */
#include "fiscal/Enums.h"
#include "base/Errors.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvane;

namespace {

// Runs a reader on a JSON value and returns the code it selected, -1 for null, or the
// text of the ArgumentError it raised.
template <typename Reader>
std::string readAs(Reader reader, const Json& v)
{
    // Only ArgumentError becomes text; an exception of another type leaves the helper and fails
    // the test.
    try {
        const auto r = reader(v);
        // Presence is tested, not the number, so code 0 comes out as "0" and is not taken for
        // null.
        return r ? std::to_string(static_cast<int>(*r)) : "-1";
    } catch (const ArgumentError& e) {
        return std::string("error: ") + e.what();
    }
}

} // namespace

TEST(EnumsTest, InvoiceTypeReader)
{
    // Case is ignored ("ADVANCE" gives 4) but blanks are not: " Normal " is refused and quoted as
    // given, hence two blanks after the colon. The JSON type decides before the value does, so 4.0
    // is refused although 4 is a valid code.
    const std::pair<Json, std::string> cases[] = {
        {Json(nullptr), "-1"},
        {Json(4), "4"},
        {Json(0), "0"},
        {Json("Training"), "3"},
        {Json("ADVANCE"), "4"},
        {Json(5), "error: Invalid invoice type value: 5"},
        {Json(-1), "error: Invalid invoice type value: -1"},
        {Json(4.0), "error: Invoice type must be either a string or an int, got: double"},
        {Json(true), "error: Invoice type must be either a string or an int, got: bool"},
        {Json(" Normal "), "error: Invalid invoice type value:  Normal "},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(readAs(parseInvoiceType, value), expected) << value.dump();
}

TEST(EnumsTest, TransactionAndPaymentTypeReaders)
{
    EXPECT_EQ(readAs(parseTransactionType, Json("REFUND")), "1");
    EXPECT_EQ(readAs(parseTransactionType, Json(" sale")), "error: Invalid transaction type value:  sale");
    EXPECT_EQ(readAs(parseTransactionType, Json(-1)), "error: Invalid transaction type value: -1");
    EXPECT_EQ(readAs(parseTransactionType, Json::array()),
              "error: Transaction type must be either a string or an int, got: List");

    // Wire transfer matches with or without the underscore, but not with a blank in its place. 6
    // is accepted and 7 refused, which marks the upper edge.
    const std::pair<Json, std::string> payments[] = {
        {Json("Wire_Transfer"), "4"},
        {Json("WIRETRANSFER"), "4"},
        {Json("mobile_money"), "6"},
        {Json("MobileMoney"), "6"},
        {Json(6), "6"},
        {Json("wire transfer"), "error: Invalid payment type value: wire transfer"},
        {Json(7), "error: Invalid payment type value: 7"},
        {Json(1.0), "error: Payment type must be either a string or an int, got: double"},
    };
    for (const auto& [value, expected] : payments)
        EXPECT_EQ(readAs(parsePaymentType, value), expected) << value.dump();
}

TEST(EnumsTest, CategoryAndDocumentFunctionReadersTrim)
{
    // Unlike the invoice and transaction type readers, this one accepts blanks around the word.
    EXPECT_EQ(readAs(parseInvoiceCategory, Json(" B2B ")), "1");
    EXPECT_EQ(readAs(parseInvoiceCategory, Json(5)), "5");
    EXPECT_EQ(readAs(parseInvoiceCategory, Json(9)), "error: Invalid invoice category value: 9");
    EXPECT_EQ(readAs(parseInvoiceCategory, Json::object()),
              "error: Invoice category must be either a string or an int, got: Map");
    EXPECT_EQ(readAs(parseDocumentFunction, Json("creditnote")), "1");
    EXPECT_EQ(readAs(parseDocumentFunction, Json("Cancellation Invoice")),
              "error: Invalid document function value: Cancellation Invoice");
}

TEST(EnumsTest, TextForms)
{
    EXPECT_EQ(toString(InvoiceType::training), "InvoiceType.training");
    EXPECT_EQ(toString(PaymentType::wireTransfer), "PaymentType.wireTransfer");
    EXPECT_EQ(toString(DocumentFunction::creditNote), "DocumentFunction.creditNote");
    EXPECT_EQ(toString(TaxCategoryType::amountPerQuantity), "TaxCategoryType.amountPerQuantity");
    EXPECT_EQ(toString(PosProtocol::v4), "PosProtocol.v4");
    EXPECT_EQ(writtenName(PaymentType::mobileMoney), "MobileMoney");
    EXPECT_EQ(textOf(InvoiceCategory::g2b), "G2B");
    EXPECT_EQ(versionOf(PosProtocol::v3), 3);
}

TEST(EnumsTest, TaxCategoryTypeFromCode)
{
    EXPECT_EQ(taxCategoryTypeFromCode(2), TaxCategoryType::amountPerQuantity);
    // Caught by hand because the message is checked too; FAIL is reached only if code 3 is
    // accepted.
    try {
        taxCategoryTypeFromCode(3);
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Invalid tax category type value: 3");
    }
}
