/*
 * Judges an invoice request field by field and gathers the faults in one ModelState, so the caller
 * learns of them together instead of one at a time. InvoiceRequest::validate drives the rules in
 * order: header, items with their tax labels, payments, referent document, then the extra v4
 * rules. The helpers add a property path and a response code and carry on; only the end of
 * validate throws. A rule stops early where its later checks would have nothing sound to work on,
 * such as a missing list or a number that is not finite.
 */
#include "fiscal/Validation.h"

#include "base/NumberText.h"
#include "base/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace orvane {

bool hasMoreDecimals(int maxDigits, double value)
{
    return decimalPlaces(value) > maxDigits;
}

// A linear scan that lower-cases each key it passes. The pointer returned leads into map itself,
// so it must not outlive the map or a change to it.
const Json* lookupIgnoringCase(const Json& map, std::string_view key)
{
    if (!map.is_object())
        return nullptr;
    const std::string wanted = toLowerUnicode(key);
    for (auto it = map.begin(); it != map.end(); ++it)
        if (toLowerUnicode(it.key()) == wanted)
            return &it.value();
    return nullptr;
}

namespace validation {

// The double nearest (2^55 - 1) / 10000 still converts to at most 2^55 - 1 card units;
// computing it from (2^55 - 1) in doubles would round up to 2^55 and overflow.
static_assert(static_cast<std::int64_t>(kMaxCardAmount * 10000.0) <= (std::int64_t{1} << 55) - 1);

namespace {

using RC = ResponseCode;

// Builds the property path of a fault: ("items", 2, "name") gives "items[2].name", and an empty
// field gives just "items[2]".
std::string elementPath(std::string_view list, std::size_t index, std::string_view field)
{
    std::string path(list);
    path += '[';
    path += std::to_string(index);
    path += ']';
    if (!field.empty()) {
        path += '.';
        path += field;
    }
    return path;
}

bool absentOrEmpty(const std::optional<std::string>& text)
{
    return !text || text->empty();
}

// Bounds and decimals of one number field.
struct NumberRule {
    double min;
    // Decides between < and <=: with min 0, a payment of 0 fails while a v4 amount of 0 passes.
    // The upper bound itself passes in both cases.
    bool minAllowed; // whether min itself passes
    double max;
    int maxDecimals;
    // Kept per rule because quantities and amounts report surplus decimals under different codes.
    RC decimalsCode;
};

// Absence is a fault here, so callers use it for mandatory numbers only. Range and decimals are
// judged independently and can both fail: a quantity of 0.0005 is below 0.001 and has four
// decimals, so it gets fieldOutOfRange and fieldValueInvalid.
void checkNumber(const std::optional<double>& value, const std::string& property, const NumberRule& rule,
                 ModelState& state)
{
    if (!value) {
        state.add(property, RC::fieldRequired);
        return;
    }
    const double v = *value;
    // Infinity and NaN cannot become card units; their decimal test means nothing.
    if (!std::isfinite(v)) {
        state.add(property, RC::fieldOutOfRange);
        return;
    }
    const bool belowMin = rule.minAllowed ? v < rule.min : v <= rule.min;
    if (belowMin || v > rule.max)
        state.add(property, RC::fieldOutOfRange);
    if (hasMoreDecimals(rule.maxDecimals, v))
        state.add(property, rule.decimalsCode);
}

// The minimum of 0.001 is allowed, so zero and negative quantities are out of range.
NumberRule quantityRule()
{
    return {kMinQuantity, true, kMaxAmount, kQuantityDecimals, RC::fieldValueInvalid};
}

// Unit prices and item totals may be negative; checkInvoiceTotal then sees to it that the invoice
// as a whole is not.
NumberRule signedAmountRule(int maxDecimals)
{
    return {-kMaxAmount, true, kMaxAmount, maxDecimals, RC::invalidDataFormat};
}

NumberRule paymentAmountRule(int maxDecimals)
{
    return {0.0, false, kMaxAmount, maxDecimals, RC::invalidDataFormat};
}

// The number of decimals is fixed here, whereas the other amount rules take it from the request.
NumberRule v4AmountRule()
{
    return {0.0, true, kMaxAmount, kV4AmountDecimals, RC::invalidDataFormat};
}

// U+0000 would be signed and stored but cut from the receipt, so record and receipt
// would differ: a text that holds it is refused.
bool holdsNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// A header text: present and empty gives emptyCodes, longer than maxLength gives tooLong.
void checkText(const std::optional<std::string>& text, const std::string& property,
               std::initializer_list<RC> emptyCodes, std::size_t maxLength, RC tooLong, ModelState& state)
{
    // An absent header text is no fault here; rules that make one mandatory add fieldRequired
    // themselves.
    if (!text)
        return;
    if (text->empty()) {
        for (RC code : emptyCodes)
            state.add(property, code);
        return;
    }
    // Lengths count UTF-16 units, not bytes or characters: a character beyond U+FFFF counts as
    // two.
    if (utf16Length(*text) > maxLength)
        state.add(property, tooLong);
    if (holdsNul(*text))
        state.add(property, RC::fieldValueInvalid);
}

// Unlike checkText, treats an absent name like an empty one, and both get the same two codes.
void checkName(const std::optional<std::string>& name, const std::string& property, ModelState& state)
{
    if (absentOrEmpty(name)) {
        state.add(property, RC::fieldRequired);
        state.add(property, RC::fieldValueInvalid);
        return;
    }
    if (utf16Length(*name) > kMaxItemNameLength)
        state.add(property, RC::fieldLengthInvalid);
    if (holdsNul(*name))
        state.add(property, RC::fieldValueInvalid);
}

// Optional, and judged by length alone: 8 to 14 units pass, 15 gives one code, 7 gives two.
void checkGtin(const std::optional<std::string>& gtin, const std::string& property, ModelState& state)
{
    if (absentOrEmpty(gtin))
        return;
    const std::size_t length = utf16Length(*gtin);
    if (length > kMaxGtinLength) {
        state.add(property, RC::fieldLengthInvalid);
    } else if (length < kMinGtinLength) {
        state.add(property, RC::fieldLengthInvalid);
        state.add(property, RC::fieldValueInvalid);
    }
}

// List faults end the check; label faults do not. With a group holding only "A", the labels "A",
// "a", "", "X" give fieldValueInvalid on the list for the repeated "a", and invalidTaxLabels on
// the paths ending in [2] and [3].
void checkLabels(const std::optional<std::vector<std::string>>& labels, const std::string& itemPath,
                 const TaxLabelKeys* groupLabels, ModelState& state)
{
    const std::string property = itemPath + ".labels";
    if (!labels) {
        state.add(property, RC::fieldRequired);
        return;
    }
    if (labels->empty()) {
        state.add(property, RC::listLengthLessThanExpected);
        return;
    }
    if (labels->size() > kMaxLabels) {
        state.add(property, RC::listLengthExceeded);
        return;
    }
    TaxLabelKeys seen;
    for (std::size_t j = 0; j < labels->size(); ++j) {
        const std::string& label = (*labels)[j];
        // Skipped before the duplicate test, so two empty labels give two faults at their own
        // indexes and no duplicate fault.
        if (label.empty()) {
            state.add(elementPath(property, j, {}), RC::invalidTaxLabels);
            continue;
        }
        // The same key that tax calculation matches rates by.
        std::string key = taxLabelKey(label);
        if (seen.contains(key)) {
            state.add(property, RC::fieldValueInvalid);
            continue;
        }
        if (groupLabels && !groupLabels->contains(key))
            state.add(elementPath(property, j, {}), RC::invalidTaxLabels);
        // Unknown labels are remembered too, so a second "X" counts as a duplicate. The insert
        // comes last because it moves the key away.
        seen.insert(std::move(key));
    }
}

void checkAdditionalFields(const std::optional<TextMap>& fields, const std::string& property, ModelState& state)
{
    if (!fields)
        return;
    // The first entry that is too long settles the matter: one fault covers the whole map, and the
    // NUL test below is not reached.
    for (const auto& [key, value] : *fields) {
        if (utf16Length(key) > kMaxAdditionalFieldKeyLength || utf16Length(value) > kMaxAdditionalFieldValueLength) {
            state.add(property, RC::fieldLengthInvalid);
            return;
        }
    }
    if (std::any_of(fields->begin(), fields->end(),
                    [](const auto& f) { return holdsNul(f.first) || holdsNul(f.second); }))
        state.add(property, RC::fieldValueInvalid);
}

// Steps 1 and 10 share it; the model state keeps each code once.
bool checkItemCount(const InvoiceRequest& request, ModelState& state)
{
    // The result is a guard as well as a verdict: validateItems and checkInvoiceTotal dereference
    // request.items only after true was returned.
    if (!request.items || request.items->empty()) {
        state.add("items", RC::listLengthLessThanExpected);
        return false;
    }
    if (request.items->size() > kMaxItems) {
        state.add("items", RC::listLengthExceeded);
        return false;
    }
    return true;
}

void checkHeaderTexts(const InvoiceRequest& r, ModelState& state)
{
    checkText(r.cashier, "cashier", {RC::fieldTooShort, RC::fieldLengthInvalid}, kMaxCashierLength,
              RC::fieldLengthInvalid, state);
    checkText(r.buyerId, "buyerId", {RC::fieldValueInvalid}, kMaxBuyerIdLength, RC::fieldLengthInvalid, state);
    checkText(r.buyerCostCenterId, "buyerCostCenterId", {RC::fieldValueInvalid}, kMaxBuyerCostCenterIdLength,
              RC::fieldLengthExceeded, state);
    // A cost center means nothing without its buyer, so giving one makes buyerId mandatory.
    if (!absentOrEmpty(r.buyerCostCenterId) && absentOrEmpty(r.buyerId))
        state.add("buyerId", RC::fieldRequired);
    checkText(r.invoiceNumber, "invoiceNumber", {RC::fieldTooShort}, kMaxInvoiceNumberLength, RC::fieldLengthInvalid,
              state);
}

// The card takes the total as an unsigned count of 1/10000 units in 55 bits. Only judged
// when every item total is itself sound; otherwise those faults already stand.
void checkInvoiceTotal(const InvoiceRequest& request, ModelState& state)
{
    // Relies on the caller having found the item list present.
    for (const auto& item : *request.items) {
        const auto& t = item.totalAmount;
        if (!t || !std::isfinite(*t) || *t < -kMaxAmount || *t > kMaxAmount)
            return;
    }
    const double total = request.totalAmount();
    // Sound items can still fail together: four totals of 999999999999.99 make 3999999999999.96,
    // above kMaxCardAmount. The negated form also refuses a NaN, which would slip through the
    // plain comparisons.
    if (!(total >= 0 && total <= kMaxCardAmount))
        state.add("items", RC::fieldOutOfRange);
}

void validateItems(const InvoiceRequest& request, const TaxRates& rates, const Clock& clock, ModelState& state)
{
    if (!checkItemCount(request, state))
        return;
    // Looked up once, so all items of the request are judged against the same group.
    const TaxRateGroup* group = rates.groupInForce(clock);
    // Keeps two cases apart: no group gives a null pointer and labels go unmatched, while a group
    // without labels gives an empty set and each non-empty label is refused.
    const std::optional<TaxLabelKeys> groupLabels = group ? std::optional<TaxLabelKeys>(labelKeysOf(*group))
                                                          : std::nullopt;
    const int decimals = request.maxAmountDecimals();
    for (std::size_t i = 0; i < request.items->size(); ++i)
        validateItem((*request.items)[i], i, decimals, groupLabels ? &*groupLabels : nullptr, state);
    checkInvoiceTotal(request, state);
}

// Only a normal sale has its payments judged here. An absent invoice or transaction type also ends
// the check, and validate has already reported it.
void validatePayments(const InvoiceRequest& request, ModelState& state)
{
    if (request.invoiceType != InvoiceType::normal || request.transactionType != TransactionType::sale)
        return;
    if (!request.payment || request.payment->empty()) {
        state.add("payment", RC::fieldRequired);
        state.add("payment", RC::fieldValueInvalid);
        return;
    }
    if (request.payment->size() > kMaxPayments) {
        state.add("payment", RC::listLengthExceeded);
        return;
    }
    const int decimals = request.maxAmountDecimals();
    for (std::size_t i = 0; i < request.payment->size(); ++i)
        validatePayment((*request.payment)[i], i, decimals, state);
}

// Both tests add the same code to the same property, so the fault does not tell a future date from
// one outside the range.
void checkReferentDate(const DateTime& date, const DateTime& now, ModelState& state)
{
    if (isOutOfDateRange(date))
        state.add("referentDocumentDT", RC::fieldOutOfRange);
    if (date > now)
        state.add("referentDocumentDT", RC::fieldOutOfRange);
}

// Refunds and copies must name the document they refer to, with the date optional. For others the
// reference is optional, but a date needs a number beside it.
void validateReferentDocument(const InvoiceRequest& r, const DateTime& now, ModelState& state)
{
    const bool numberGiven = !absentOrEmpty(r.referentDocumentNumber);
    if (r.transactionType == TransactionType::refund || r.invoiceType == InvoiceType::copy) {
        if (!numberGiven) {
            state.add("referentDocumentNumber", RC::fieldRequired);
            return;
        }
        const bool tooLong = utf16Length(*r.referentDocumentNumber) > kMaxReferentDocumentNumberLength;
        if (tooLong)
            state.add("referentDocumentNumber", RC::fieldLengthInvalid);
        const bool matches = matchesWhole(*r.referentDocumentNumber, kReferentDocumentNumberPattern);
        if (!matches)
            state.add("referentDocumentNumber", RC::fieldValueInvalid);
        // The date is judged only beside a sound number, so a bad number does not bring date
        // faults with it.
        if (matches && !tooLong && r.referentDocumentDT)
            checkReferentDate(*r.referentDocumentDT, now, state);
        return;
    }
    // A number given without a date passes here as it stands.
    if (!r.referentDocumentDT)
        return;
    if (numberGiven)
        checkReferentDate(*r.referentDocumentDT, now, state);
    else
        state.add("referentDocumentNumber", RC::fieldRequired);
}

bool needsBuyer(InvoiceCategory category)
{
    return category == InvoiceCategory::b2b || category == InvoiceCategory::b2g || category == InvoiceCategory::g2b
        || category == InvoiceCategory::g2g;
}

} // namespace

bool isOutOfDateRange(const DateTime& value)
{
    // Built once, on the first call, and shared by later ones; the language makes this
    // initialization thread-safe.
    static const DateTime first = DateTime::fromFields(1900, 1, 1, 0, 0, 1, 0, true);
    static const DateTime last = DateTime::fromFields(9999, 12, 31, 23, 59, 59, 0, true);
    return value < first || value > last;
}

// The set merges labels that share a key, such as "a" and "A" or one label in two categories.
// checkLabels looks its keys up here, so both sides must go through taxLabelKey.
TaxLabelKeys labelKeysOf(const TaxRateGroup& group)
{
    TaxLabelKeys keys;
    for (const auto& category : group.taxCategories)
        for (const auto& rate : category.taxRates)
            if (!rate.label.empty())
                keys.insert(taxLabelKey(rate.label));
    return keys;
}

// The checks do not depend on each other, so one item can report faults in several fields at once.
void validateItem(const InvoiceItem& item, std::size_t index, int maxAmountDecimals, const TaxLabelKeys* groupLabels,
                  ModelState& state)
{
    const std::string path = elementPath("items", index, {});
    checkName(item.name, path + ".name", state);
    checkNumber(item.quantity, path + ".quantity", quantityRule(), state);
    checkNumber(item.unitPrice, path + ".unitPrice", signedAmountRule(maxAmountDecimals), state);
    checkNumber(item.totalAmount, path + ".totalAmount", signedAmountRule(maxAmountDecimals), state);
    checkLabels(item.labels, path, groupLabels, state);
    checkGtin(item.gtin, path + ".gtin", state);
}

void validatePayment(const InvoicePayment& payment, std::size_t index, int maxAmountDecimals, ModelState& state)
{
    checkNumber(payment.amount, elementPath("payment", index, "amount"), paymentAmountRule(maxAmountDecimals), state);
    if (!payment.paymentType)
        state.add(elementPath("payment", index, "paymentType"), RC::fieldRequired);
}

// Comes on top of the common rules and does not rely on their outcome, hence its own tests for
// present items and payments. Several rules here can ask for the same buyerId.
void validateV4(const InvoiceRequest& r, ModelState& state)
{
    if (!r.invoiceCategory)
        state.add("invoiceCategory", RC::fieldRequired);
    else if (needsBuyer(*r.invoiceCategory) && absentOrEmpty(r.buyerId))
        state.add("buyerId", RC::fieldRequired);
    if (r.documentFunction && absentOrEmpty(r.referentDocumentNumber))
        state.add("referentDocumentNumber", RC::fieldRequired);
    if (r.dateOfSupply && absentOrEmpty(r.buyerId))
        state.add("buyerId", RC::fieldRequired);
    if (r.dateOfSupply && isOutOfDateRange(*r.dateOfSupply))
        state.add("dateOfSupply", RC::fieldOutOfRange);
    checkAdditionalFields(r.invoiceAdditionalFields, "invoiceAdditionalFields", state);
    // Every item, even past the count limit that stopped the item rules.
    if (r.items) {
        for (std::size_t i = 0; i < r.items->size(); ++i) {
            const InvoiceItem& item = (*r.items)[i];
            // Both v4 amounts are mandatory on each item: checkNumber reports a missing one as
            // fieldRequired. Zero passes, a negative does not.
            checkNumber(item.unitPriceTaxExcluded, elementPath("items", i, "unitPriceTaxExcluded"), v4AmountRule(),
                        state);
            checkNumber(item.taxableAmount, elementPath("items", i, "taxableAmount"), v4AmountRule(), state);
            checkAdditionalFields(item.itemAdditionalFields, elementPath("items", i, "itemAdditionalFields"), state);
        }
    }
    // Covers the payments of any invoice type and any count, unlike validatePayments.
    if (r.payment)
        for (std::size_t i = 0; i < r.payment->size(); ++i)
            checkAdditionalFields((*r.payment)[i].paymentAdditionalFields,
                                  elementPath("payment", i, "paymentAdditionalFields"), state);
}

} // namespace validation

void InvoiceRequest::validate(const TaxRates& rates, const Clock& clock) const
{
    using namespace validation;
    ModelState state;
    // validateItems repeats this check because it needs the answer before walking the list.
    checkItemCount(*this, state);
    if (!invoiceType)
        state.add("invoiceType", RC::fieldRequired);
    if (!transactionType)
        state.add("transactionType", RC::fieldRequired);
    if (dateAndTimeOfIssue && isOutOfDateRange(*dateAndTimeOfIssue))
        state.add("dateAndTimeOfIssue", RC::fieldOutOfRange);
    checkHeaderTexts(*this, state);
    validateItems(*this, rates, clock, state);
    validatePayments(*this, state);
    // Referent dates are compared with UTC time, while the tax group above is chosen by the local
    // calendar day.
    validateReferentDocument(*this, clock.nowUtc(), state);
    if (protocol == PosProtocol::v4)
        validateV4(*this, state);
    // The only throw among these rules, placed last so that the exception carries the faults of
    // all steps.
    if (!state.empty())
        throw ValidationException(std::move(state));
}

} // namespace orvane
