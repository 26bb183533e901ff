/*
 * Renders the last invoice signed by the card as a fixed-width text receipt.
 * renderCardInvoiceJournal sets the order of the lines and takes each from a small formatting
 * function. Those functions clean their input, pad it to the journal width and end it with CR; the
 * renderer adds the LF. The functions share no state, so each can be used alone, but a caller
 * outside the renderer must add its own LF.
 */
#include "secure_element/CardInvoiceReceipt.h"

#include "base/NumberText.h"
#include "base/Text.h"
#include "fiscal/Journal.h"

#include <QString>

#include <algorithm>
#include <cstdio>

namespace orvane {

using namespace card_receipt_text;

namespace {

constexpr qsizetype kWidth = kJournalWidth;
constexpr qsizetype kFilledLimit = 37;
constexpr qsizetype kSpacesLimit = 39;

QString cleaned(std::string_view text)
{
    return QString::fromStdString(stripControlCharacters(text));
}

std::string centeredBetween(std::string_view text, QChar fill)
{
    // Cleaning comes before the length is measured and before the CR is added; the other way
    // round, removed characters would upset the padding and the CR itself could be stripped.
    const QString t = cleaned(text);
    if (t.size() > kFilledLimit)
        return (t + u'\r').toStdString();
    const qsizetype p = kWidth - t.size();
    // The right side takes what the halving leaves: the 21 units of "END OF FISCAL INVOICE" leave
    // 19, so 9 fill characters go left and 10 right.
    return (QString(p / 2, fill) + t + QString(p - p / 2, fill) + u'\r').toStdString();
}

std::string rule(char fill)
{
    return std::string(static_cast<std::size_t>(kWidth), fill) + '\r';
}

// Every other invoice type gets the "not fiscal" wording as both the first and the last line of
// the receipt.
bool isFiscal(InvoiceType type)
{
    return type == InvoiceType::normal || type == InvoiceType::advance;
}

std::string orEmpty(const std::optional<std::string>& text)
{
    return text.value_or(std::string());
}

} // namespace

std::string cardInvoiceNumber(const std::string& uid, const SignResult& invoice)
{
    // The uid appears twice on purpose of the format: uid AB12 and total counter 12 give
    // "AB12-AB12-12".
    return uid + "-" + uid + "-" + std::to_string(invoice.totalCounter);
}

std::string cardInvoiceCounter(const SignResult& invoice)
{
    return std::to_string(invoice.transactionTypeCounter) + "/" + std::to_string(invoice.totalCounter)
        + invoice.counterExtension();
}

std::string cardCenterWithEquals(std::string_view text)
{
    return centeredBetween(text, u'=');
}

std::string cardCenterWithDashes(std::string_view text)
{
    return centeredBetween(text, u'-');
}

std::string cardCenterWithSpaces(std::string_view text)
{
    const QString t = cleaned(text);
    if (t.size() > kSpacesLimit)
        return (t + u'\r').toStdString();
    return (QString((kWidth - t.size()) / 2, u' ') + t + u'\r').toStdString();
}

std::string cardLabelValueLine(std::string_view label, std::string_view value)
{
    const QString l = cleaned(label);
    const QString v = cleaned(value);
    // "Buyer:" with a ten-unit value gets 40 - 6 - 10 = 24 blanks. When the two are too long
    // together, one blank still parts them and the line runs past the width; nothing is cut.
    const qsizetype gap = std::max<qsizetype>(1, kWidth - l.size() - v.size());
    return (l + QString(gap, u' ') + v + u'\r').toStdString();
}

std::string formatCardDateTime(const DateTime& instant)
{
    const DateTime t = instant.toLocal();
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%02d.%02d.%d %02d:%02d:%02d", t.day(), t.month(), t.year(), t.hour(),
                                t.minute(), t.second());
    // snprintf reports failure with a negative count, which becomes an empty string here rather
    // than a huge size.
    return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

std::string renderCardInvoiceJournal(const SignResult& invoice, const CertificateInfo& certificate,
                                     const std::string& uid)
{
    std::string out;
    const auto line = [&out](const std::string& text) { out += text + '\n'; };
    const bool fiscal = isFiscal(invoice.invoiceType);

    line(cardCenterWithEquals(fiscal ? kFiscalTitle : kNotFiscalTitle));
    line(cardCenterWithSpaces(invoice.tin));
    // A missing certificate field still takes up its line, as blanks only, so the seller block
    // keeps its height; only the state has a substitute text.
    line(cardCenterWithSpaces(orEmpty(certificate.organizationalUnit)));
    line(cardCenterWithSpaces(orEmpty(certificate.organization)));
    line(cardCenterWithSpaces(orEmpty(certificate.street)));
    line(cardCenterWithSpaces(certificate.state.value_or(kDefaultDistrict)));
    if (!invoice.buyerId.empty())
        line(cardLabelValueLine(kBuyerLabel, invoice.buyerId));
    const std::string typeLine = std::string(writtenName(invoice.invoiceType)) + " "
        + std::string(writtenName(invoice.transactionType));
    // Upper-casing the finished line is harmless to its dashes and CR, and touches ASCII letters
    // only.
    line(toUpperAscii(cardCenterWithDashes(typeLine)));
    line(rule('-'));
    const bool refund = invoice.transactionType == TransactionType::refund;
    line(cardLabelValueLine(refund ? kTotalRefundLabel : kTotalPurchaseLabel, fixedText(invoice.totalAmount, 2)));
    line(rule('='));
    line(cardLabelValueLine(kSdcTimeLabel, formatCardDateTime(invoice.sdcDateTime)));
    line(cardLabelValueLine(kInvoiceNumberLabel, cardInvoiceNumber(uid, invoice)));
    line(cardLabelValueLine(kInvoiceCounterLabel, cardInvoiceCounter(invoice)));
    line(rule('='));
    line(cardCenterWithEquals(fiscal ? kFiscalEnd : kNotFiscalTitle));
    return out;
}

} // namespace orvane
