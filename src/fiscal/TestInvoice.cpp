/*
 * Makes up a training sale from the tax rates in force at the clock's local time. The group's
 * labels are gathered, a random part of them is drawn, and both items carry that same draw.
 * Prices, quantities and texts are fixed, so two requests differ only in their labels and in the
 * number taken from the time.
 */
#include "fiscal/TestInvoice.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

using namespace test_invoice_text;

std::vector<std::string> taxLabelsOf(const TaxRateGroup& group)
{
    std::vector<std::string> labels;
    for (const TaxCategory& category : group.taxCategories)
        for (const TaxRate& rate : category.taxRates)
            if (!rate.label.empty())
                labels.push_back(rate.label);
    return labels;
}

std::vector<std::string> drawTestInvoiceLabels(std::vector<std::string> labels, std::mt19937& random)
{
    // Must come first: size() - 1 below would wrap round on an empty list.
    if (labels.empty())
        throw std::runtime_error(kNoLabels);
    // Both bounds are inclusive: three labels give k = 0, 1 or 2, so one to three are kept.
    std::uniform_int_distribution<std::size_t> count(0, labels.size() - 1);
    const std::size_t k = count(random);
    std::shuffle(labels.begin(), labels.end(), random);
    labels.resize(k + 1);
    return labels;
}

std::string testInvoicePosNumber(const DateTime& localTime)
{
    return "POS" + std::to_string(localTime.year()) + "/" + std::to_string(localTime.month())
        + std::to_string(localTime.day()) + std::to_string(localTime.hour());
}

InvoiceRequest buildTestInvoiceRequest(const TaxRates& rates, const Clock& clock)
{
    // One reading serves both the group and the number, so they agree even around midnight.
    const DateTime now = clock.nowLocal();
    const TaxRateGroup* group = rates.groupInForce(now);
    if (!group)
        throw std::runtime_error(kNoGroupInForce);
    std::mt19937 random{std::random_device{}()};
    const std::vector<std::string> labels = drawTestInvoiceLabels(taxLabelsOf(*group), random);

    InvoiceItem cookies;
    cookies.name = "Cookies";
    cookies.labels = labels;
    cookies.quantity = 2.0;
    cookies.unitPrice = 55.01;
    cookies.totalAmount = 110.02;
    InvoiceItem milk;
    milk.name = "Milk";
    milk.gtin = "0987654321098";
    milk.labels = labels;
    milk.quantity = 1.0;
    milk.unitPrice = 10.99;
    milk.totalAmount = 10.99;

    InvoiceRequest request;
    request.cashier = kCashier;
    request.invoiceNumber = testInvoicePosNumber(now);
    request.invoiceType = InvoiceType::training;
    request.transactionType = TransactionType::sale;
    request.protocol = PosProtocol::v3;
    request.items = std::vector<InvoiceItem>{cookies, milk};
    // 110.02 + 10.99 = 121.01: the payment has to follow when an item total changes.
    request.payment = std::vector<InvoicePayment>{InvoicePayment{121.01, PaymentType::cash, std::nullopt}};
    return request;
}

} // namespace orvane
