/*
 * Turns the JSON body of an invoice request into an InvoiceRequest, or reports the faults found in
 * it together. InvoiceRequest::parse sets the order: keys are folded to their canonical spelling,
 * empty texts and some numbers are normalised, and the fields are checked into one ModelState. The
 * later steps look keys up by exact name, so folding has to come first. Once the checks pass, date
 * texts are rewritten and a missing issue time is filled in. The newer fields are treated by
 * protocol: v4 checks them and reports faults, while v3 sets unreadable ones to null before the
 * map is read.
 */
#include "fiscal/RequestParsing.h"

#include "base/Random.h"

#include "base/DateTime.h"
#include "base/NumberText.h"
#include "base/Text.h"
#include "fiscal/InvoiceRequest.h"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace orvane {
namespace {

using Names = std::span<const std::string_view>;

// Canonical spellings; no two names of one list differ only in letter case.
constexpr auto kRequestKeys = std::to_array<std::string_view>(
    {"buyerCostCenterId", "buyerId", "cashier", "dateAndTimeOfIssue", "invoiceNumber", "items", "options", "payment",
     "referentDocumentDT", "referentDocumentNumber", "invoiceType", "transactionType", "invoiceCategory",
     "documentFunction", "dateOfSupply", "invoiceAdditionalFields"});
constexpr auto kItemKeys = std::to_array<std::string_view>({"gtin", "labels", "name", "quantity", "totalAmount",
                                                            "unitPrice", "unitPriceTaxExcluded", "taxableAmount",
                                                            "itemAdditionalFields"});
constexpr auto kPaymentKeys = std::to_array<std::string_view>({"amount", "paymentType", "paymentAdditionalFields"});
constexpr auto kOptionKeys = std::to_array<std::string_view>({"omitQRCodeGen", "omitTextualRepresentation"});

// Lower-cased names that the checks admit; the enumeration readers take the same ones.
constexpr auto kInvoiceTypeNames = std::to_array<std::string_view>(
    {"normal", "proforma", "copy", "training", "advance"});
constexpr auto kTransactionTypeNames = std::to_array<std::string_view>({"sale", "refund"});
// Nine spellings for seven payment types, as wire transfer and mobile money may be written with or
// without an underscore; this agrees with the codes 0 to 6 taken by checkPaymentFields.
constexpr auto kPaymentTypeNames = std::to_array<std::string_view>(
    {"other", "cash", "card", "check", "wiretransfer", "wire_transfer", "voucher", "mobilemoney", "mobile_money"});
constexpr auto kInvoiceCategoryNames = std::to_array<std::string_view>({"b2c", "b2b", "b2g", "g2c", "g2b", "g2g"});
constexpr auto kDocumentFunctionNames = std::to_array<std::string_view>(
    {"debitnote", "creditnote", "cancellationinvoice", "replacementinvoice"});

// An issue time needs a time with seconds, while the supply pattern below also takes a bare day or
// hours and minutes. In both, the zone is optional and its colon may be left out.
constexpr const char* kIssueDatePattern = R"(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})?$)";
constexpr const char* kSupplyDatePattern
    = R"(^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$)";
// Two groups of eight letters or digits and a number, as in "ABCD1234-EFGH5678-42".
constexpr const char* kReferentNumberPattern = R"(^[A-Za-z0-9]{8}-[A-Za-z0-9]{8}-\d+$)";
constexpr const char* kDatePattern = R"(^\d{4}-\d{2}-\d{2}$)";

constexpr std::string_view kRequestIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kRequestIdLength = 32;

void add(ModelState& state, const std::string& property, ResponseCode code)
{
    addModelStateError(state, property, response_code::codeText(code));
}

// The value of a key that is present and not null; nullptr when the key is not given.
const Json* given(const Json& object, const std::string& key)
{
    // The result points into `object`, so it must not be used after that value has been changed.
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool contains(Names names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool isEmptyText(const Json& v)
{
    return v.is_string() && v.get_ref<const std::string&>().empty();
}

// A JSON integer within [low, high]; false for every other value.
bool isIntegerIn(const Json& v, long long low, long long high)
{
    // Unsigned values come first because is_number_integer is also true for them, and reading a
    // very large one as signed would wrap: 18446744073709551615 would turn into -1.
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        // The signs of the bounds are tested before the casts, since a negative bound would become
        // a huge unsigned number. With a negative `low`, an unsigned value meets the lower bound
        // by itself.
        return high >= 0 && u <= static_cast<unsigned long long>(high)
            && (low < 0 || u >= static_cast<unsigned long long>(low));
    }
    if (v.is_number_integer())
        return v.get<long long>() >= low && v.get<long long>() <= high;
    return false;
}

bool isNegativeNumber(const Json& v)
{
    if (v.is_number_unsigned())
        return false;
    if (v.is_number_integer())
        return v.get<long long>() < 0;
    return v.is_number_float() && v.get<double>() < 0;
}

std::string decimalText(const Json& number)
{
    // The integer kinds are written exactly, without a detour through double, which cannot hold
    // each integer above 2^53.
    if (number.is_number_unsigned())
        return std::to_string(number.get<unsigned long long>());
    if (number.is_number_integer())
        return std::to_string(number.get<long long>());
    return numberText(number.get<double>());
}

std::string elementPath(const std::string& list, std::size_t index)
{
    return list + "[" + std::to_string(index) + "]";
}

// Calls `visit` with each object element of the list under `key`, index and all.
template <typename Visit>
void visitObjectElements(const Json& request, const char* key, Visit visit)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_array())
        return;
    // Skipped elements still count, so the index matches the place in the request: for [5, {}] the
    // visitor is called once, with index 1.
    for (std::size_t i = 0; i < it->size(); ++i)
        if ((*it)[i].is_object())
            visit((*it)[i], i);
}

// Calls `update` with each object element of the list under `key`, for change in place.
template <typename Update>
void updateObjectElements(Json& request, const char* key, Update update)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_array())
        return;
    for (Json& element : *it)
        if (element.is_object())
            update(element);
}

// ---- key folding ----

std::string canonicalName(const std::string& key, Names canonical)
{
    // An exact match wins at once; otherwise "InvoiceType" and "invoiceType" both lower to
    // "invoicetype" and the canonical form is returned. A key that matches no name comes back as
    // it was.
    if (contains(canonical, key))
        return key;
    const std::string lower = toLowerUnicode(key);
    for (std::string_view name : canonical)
        if (toLowerAscii(name) == lower)
            return std::string(name);
    return key;
}

// Builds a new object under canonical names. The exact spelling has priority wherever it stands
// and even when its value is null: from "ITEMS" and "items" the value of "items" is kept. With
// variants alone, the first one met is kept and the later ones are dropped. Unknown keys are
// carried over.
Json foldKeys(const Json& object, Names canonical)
{
    Json result = Json::object();
    for (const auto& [key, value] : object.items()) {
        const std::string name = canonicalName(key, canonical);
        if (name == key)
            result[key] = value;
        else if (!object.contains(name) && !result.contains(name))
            result[name] = value;
    }
    return result;
}

// ---- normalisation ----

void emptyTextToNull(Json& object, std::initializer_list<const char*> keys)
{
    // The key stays in the object with a null value, and a missing key is not added.
    for (const char* key : keys) {
        const auto it = object.find(key);
        if (it != object.end() && isEmptyText(*it))
            *it = nullptr;
    }
}

void numberToText(Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it != object.end() && it->is_number())
        *it = decimalText(*it);
}

// ---- checks of single values ----

// The trimmed text matches the pattern and its normalised form reads as a date-time.
bool isDateTimeText(const std::string& text, const char* pattern)
{
    // The pattern sees only the shape, where two digits would admit 99 as a month, so the value
    // has to be parsed too. The pattern is applied to the text before its blank is replaced, which
    // is why it accepts both separators.
    return matchesWhole(trimmed(text), pattern) && DateTime::parse(normalizeDateTimeText(text)).has_value();
}

// Checks a text field against `longest`, counted in UTF-16 units, so a character outside the basic
// plane counts as two. Missing and null values pass. `whenLonger` applies to texts; an overlong
// number gets fieldLengthInvalid.
void checkFieldLength(const Json& request, const std::string& key, std::size_t longest, bool emptyAccepted,
                      ResponseCode whenLonger, ModelState& state)
{
    const Json* v = given(request, key);
    if (!v)
        return;
    if (v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        if (text.empty() && !emptyAccepted)
            add(state, key, ResponseCode::fieldValueInvalid);
        else if (utf16Length(text) > longest)
            add(state, key, whenLonger);
        return;
    }
    // A number is refused by the last line in each case, and the codes here add detail: -5 in
    // buyerId gives fieldOutOfRange and fieldValueInvalid. In parse, numbers in cashier and
    // referentDocumentNumber have become text by now and do not get here.
    if (v->is_number()) {
        if (isNegativeNumber(*v))
            add(state, key, ResponseCode::fieldOutOfRange);
        if (utf16Length(decimalText(*v)) > longest)
            add(state, key, ResponseCode::fieldLengthInvalid);
    }
    add(state, key, ResponseCode::fieldValueInvalid);
}

// An enumeration name or code of invoiceType or transactionType.
void checkTypeField(const Json& request, const std::string& key, Names names, long long largestCode, ModelState& state)
{
    const Json* v = given(request, key);
    if (!v)
        return;
    // A text that is blank after trimming counts as not given and yields fieldRequired, whereas a
    // missing or null key passed above without a fault.
    if (v->is_string()) {
        const std::string text = trimmed(v->get_ref<const std::string&>());
        if (text.empty())
            add(state, key, ResponseCode::fieldRequired);
        else if (!contains(names, toLowerUnicode(text)))
            add(state, key, ResponseCode::fieldValueInvalid);
    } else if (v->is_number_integer()) {
        // A number with a fraction part, such as 1.0, is not a JSON integer and ends in the last
        // branch as invalidDataFormat.
        if (!isIntegerIn(*v, 0, largestCode))
            add(state, key, ResponseCode::fieldValueInvalid);
    } else {
        add(state, key, ResponseCode::invalidDataFormat);
    }
}

void checkInvoiceTypeField(const Json& request, ModelState& state)
{
    // The codes 0 to 4 stand beside five names; a new type needs both the list and this bound
    // changed.
    checkTypeField(request, "invoiceType", kInvoiceTypeNames, 4, state);
}

void checkTransactionTypeField(const Json& request, ModelState& state)
{
    checkTypeField(request, "transactionType", kTransactionTypeNames, 1, state);
}

// A v4 enumeration: a code up to `largestCode` or one of the names, trimmed and lower-cased.
void checkEnumField(const Json& request, const std::string& key, long long largestCode, Names names, ModelState& state)
{
    const Json* v = given(request, key);
    if (!v)
        return;
    if (v->is_number_integer()) {
        if (!isIntegerIn(*v, 0, largestCode))
            add(state, key, ResponseCode::fieldValueInvalid);
    } else if (v->is_string()) {
        // Unlike checkTypeField, a text of blanks gets fieldValueInvalid here. An empty one has
        // already become null when the request comes through parse.
        if (!contains(names, toLowerUnicode(trimmed(v->get_ref<const std::string&>()))))
            add(state, key, ResponseCode::fieldValueInvalid);
    } else {
        add(state, key, ResponseCode::invalidDataFormat);
    }
}

// Adds a fault when the value is present but is not a text map. `key` is looked up in `object`,
// while `path` is the full name under which the fault is reported.
void checkNotTextMap(const Json& object, const std::string& key, const std::string& path, ModelState& state)
{
    const Json* v = given(object, key);
    if (v && !json::isTextMap(*v))
        add(state, path, ResponseCode::invalidDataFormat);
}

// The value must be a JSON number: 12.5 passes and the text "12.5" does not. Sign and size are not
// looked at.
void checkNumber(const Json& object, const std::string& key, const std::string& path, ModelState& state)
{
    const Json* v = given(object, key);
    if (v && !v->is_number())
        add(state, path, ResponseCode::fieldValueInvalid);
}

// ---- items and payments ----

void checkItemName(const Json& item, const std::string& path, ModelState& state)
{
    // The name is the one item field here whose absence is a fault. Up to 2048 UTF-16 units pass;
    // 2049 add three codes under the same path.
    const Json* v = given(item, "name");
    if (!v) {
        add(state, path, ResponseCode::fieldRequired);
    } else if (!v->is_string() || isEmptyText(*v)) {
        add(state, path, ResponseCode::fieldValueInvalid);
    } else if (utf16Length(v->get_ref<const std::string&>()) > 2048) {
        add(state, path, ResponseCode::fieldLengthInvalid);
        add(state, path, ResponseCode::fieldOutOfRange);
        add(state, path, ResponseCode::fieldValueInvalid);
    }
}

void checkGtin(const Json& item, const std::string& path, ModelState& state)
{
    const Json* v = given(item, "gtin");
    if (!v)
        return;
    if (!v->is_string()) {
        add(state, path, ResponseCode::fieldValueInvalid);
        return;
    }
    const std::size_t length = utf16Length(v->get_ref<const std::string&>());
    // An empty text has its own code, fieldTooShort, apart from the other wrong lengths. Lengths
    // from 8 to 14 pass, both ends included, and the characters themselves are not checked here.
    if (length == 0) {
        add(state, path, ResponseCode::fieldTooShort);
        add(state, path, ResponseCode::fieldValueInvalid);
    } else if (length < 8 || length > 14) {
        add(state, path, ResponseCode::fieldLengthInvalid);
        add(state, path, ResponseCode::fieldValueInvalid);
    }
}

void checkLabels(const Json& item, const std::string& path, ModelState& state)
{
    const Json* v = given(item, "labels");
    if (!v)
        return;
    if (!v->is_array()) {
        add(state, path, ResponseCode::invalidDataFormat);
        return;
    }
    // Faults are reported for the single label, so a number in third place of the first item
    // appears under "items[0].labels[2]".
    for (std::size_t k = 0; k < v->size(); ++k)
        if (!(*v)[k].is_string())
            add(state, elementPath(path, k), ResponseCode::invalidTaxLabels);
}

void checkItemFields(const Json& item, const std::string& path, ModelState& state)
{
    checkItemName(item, path + ".name", state);
    checkGtin(item, path + ".gtin", state);
    for (const char* key : {"quantity", "unitPrice", "totalAmount"})
        checkNumber(item, key, path + "." + key, state);
    checkLabels(item, path + ".labels", state);
}

// Differs from the other enumerations in two ways: a code outside 0 to 6 gives fieldOutOfRange,
// and a name is lower-cased but not trimmed, so "Cash" passes and " cash" does not.
void checkPaymentFields(const Json& payment, const std::string& path, ModelState& state)
{
    checkNumber(payment, "amount", path + ".amount", state);
    const Json* type = given(payment, "paymentType");
    if (!type)
        return;
    const std::string typePath = path + ".paymentType";
    if (type->is_number_integer()) {
        if (!isIntegerIn(*type, 0, 6))
            add(state, typePath, ResponseCode::fieldOutOfRange);
    } else if (type->is_string()) {
        if (!contains(kPaymentTypeNames, toLowerUnicode(type->get_ref<const std::string&>())))
            add(state, typePath, ResponseCode::fieldValueInvalid);
    } else {
        add(state, typePath, ResponseCode::invalidDataFormat);
    }
}

using ElementCheck = void (*)(const Json& element, const std::string& path, ModelState& state);

// Runs `checkElement` on the object elements and reports the others as invalidDataFormat under
// their own path, such as "payment[1]". A missing list passes, and so does an empty one.
void checkList(const Json& request, const std::string& key, ElementCheck checkElement, ModelState& state)
{
    const Json* list = given(request, key);
    if (!list)
        return;
    if (!list->is_array()) {
        add(state, key, ResponseCode::invalidDataFormat);
        return;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Json& element = (*list)[i];
        if (element.is_object())
            checkElement(element, elementPath(key, i), state);
        else
            add(state, elementPath(key, i), ResponseCode::invalidDataFormat);
    }
}

// Takes 0 and 1 as integers or as the exact texts "0" and "1". JSON true and false fall into the
// last branch and are refused.
void checkOptionValue(const Json& options, const std::string& key, ModelState& state)
{
    const Json* v = given(options, key);
    if (!v)
        return;
    const std::string path = "options." + key;
    if (v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        if (text != "0" && text != "1")
            add(state, path, ResponseCode::fieldValueInvalid);
    } else if (v->is_number_integer()) {
        if (!isIntegerIn(*v, 0, 1))
            add(state, path, ResponseCode::fieldValueInvalid);
    } else {
        add(state, path, ResponseCode::invalidDataFormat);
    }
}

void checkDateOfSupply(const Json& request, ModelState& state)
{
    const Json* v = given(request, "dateOfSupply");
    if (!v)
        return;
    // The order of the tests matters: is_string has to come first, because get_ref throws on a
    // value of another type. An empty text passes.
    if (!v->is_string() || (!isEmptyText(*v) && !isDateTimeText(v->get_ref<const std::string&>(), kSupplyDatePattern)))
        add(state, "dateOfSupply", ResponseCode::fieldOutOfRange);
}

// ---- v3 clean-up ----

void clearKey(Json& object, const char* key)
{
    // Null is stored rather than the key erased. The operator would also create a missing key, so
    // the callers here first make sure that the key is present.
    object[key] = nullptr;
}

template <typename Reader>
void clearWhenReaderRefuses(Json& request, const char* key, Reader read)
{
    const auto it = request.find(key);
    if (it == request.end())
        return;
    // The reader serves as the test and its result is thrown away. An ArgumentError alone means
    // refusal; other exceptions go on to the caller.
    try {
        read(*it);
    } catch (const ArgumentError&) {
        *it = nullptr;
    }
}

void clearWhenNotNumber(Json& object, const char* key)
{
    const Json* v = given(object, key);
    if (v && !v->is_number())
        clearKey(object, key);
}

void clearWhenNotTextMap(Json& object, const char* key)
{
    const Json* v = given(object, key);
    if (v && !json::isTextMap(*v))
        clearKey(object, key);
}

// Writes the canonical form into the request itself. The checks normalise only a copy for their
// test, so without this step the original spelling would be passed on.
void normalizeDateTexts(Json& request)
{
    for (const char* key : {"dateAndTimeOfIssue", "referentDocumentDT", "dateOfSupply"}) {
        const auto it = request.find(key);
        if (it != request.end() && it->is_string())
            *it = normalizeDateTimeText(it->get_ref<const std::string&>());
    }
}

} // namespace

Json foldInvoiceRequestKeys(const Json& body)
{
    if (!body.is_object())
        return body;
    // The top level is folded first, so that a list sent as "Items" is found under "items" below.
    // Keys inside the additional-field maps are not folded, as they belong to the sender.
    Json request = foldKeys(body, kRequestKeys);
    updateObjectElements(request, "items", [](Json& item) { item = foldKeys(item, kItemKeys); });
    updateObjectElements(request, "payment", [](Json& payment) { payment = foldKeys(payment, kPaymentKeys); });
    const auto options = request.find("options");
    if (options != request.end() && options->is_object())
        *options = foldKeys(*options, kOptionKeys);
    return request;
}

Json normalizeInvoiceRequestMap(const Json& folded)
{
    // Works on a copy, leaving `folded` as it was, because parse later asks it whether the issue
    // time was missing or merely empty.
    Json request = folded;
    if (!request.is_object())
        return request;
    // buyerId, invoiceNumber and invoiceType are not in this list, so an empty text in them stays
    // and is reported by the checks.
    emptyTextToNull(request,
                    {"cashier", "referentDocumentNumber", "dateAndTimeOfIssue", "referentDocumentDT", "dateOfSupply",
                     "invoiceCategory", "documentFunction", "invoiceAdditionalFields", "options"});
    // Done before the length checks, which refuse numbers: a cashier sent as 42 becomes "42" and
    // passes, while a buyerId sent as 42 is refused.
    numberToText(request, "cashier");
    numberToText(request, "referentDocumentNumber");
    updateObjectElements(request, "items", [](Json& item) {
        emptyTextToNull(item, {"unitPriceTaxExcluded", "taxableAmount", "itemAdditionalFields"});
    });
    updateObjectElements(request, "payment",
                         [](Json& payment) { emptyTextToNull(payment, {"paymentAdditionalFields"}); });
    return request;
}

void checkFieldLengths(const Json& request, ModelState& state)
{
    checkFieldLength(request, "cashier", 50, true, ResponseCode::fieldLengthInvalid, state);
    checkFieldLength(request, "buyerId", 20, false, ResponseCode::fieldLengthInvalid, state);
    checkFieldLength(request, "buyerCostCenterId", 50, false, ResponseCode::fieldLengthExceeded, state);
    checkFieldLength(request, "invoiceNumber", 60, false, ResponseCode::fieldLengthInvalid, state);
    checkFieldLength(request, "referentDocumentNumber", 50, true, ResponseCode::fieldLengthInvalid, state);
    // The form is tested apart from the length, so a text of 51 characters in the wrong form gets
    // both codes. Values that are not text were reported by the call above.
    const Json* number = given(request, "referentDocumentNumber");
    if (number && number->is_string() && !isEmptyText(*number)
        && !matchesWhole(number->get_ref<const std::string&>(), kReferentNumberPattern))
        add(state, "referentDocumentNumber", ResponseCode::invalidDataFormat);
}

void checkDateFields(const Json& request, ModelState& state)
{
    for (const char* key : {"dateAndTimeOfIssue", "referentDocumentDT"}) {
        const Json* v = given(request, key);
        if (!v)
            continue;
        // A text must have the shape of the pattern and also parse; an empty one passes, so these
        // functions can be called on a request that was not normalised.
        if (!v->is_string()
            || (!isEmptyText(*v) && !isDateTimeText(v->get_ref<const std::string&>(), kIssueDatePattern)))
            add(state, key, ResponseCode::fieldValueInvalid);
    }
}

void checkEnumFields(const Json& request, ModelState& state)
{
    checkInvoiceTypeField(request, state);
    checkTransactionTypeField(request, state);
}

void checkItemsAndPayments(const Json& request, ModelState& state)
{
    checkList(request, "items", checkItemFields, state);
    checkList(request, "payment", checkPaymentFields, state);
}

void checkOptions(const Json& request, ModelState& state)
{
    const Json* options = given(request, "options");
    if (!options)
        return;
    if (!options->is_object()) {
        add(state, "options", ResponseCode::invalidDataFormat);
        return;
    }
    checkOptionValue(*options, "omitQRCodeGen", state);
    checkOptionValue(*options, "omitTextualRepresentation", state);
}

void checkV4Fields(const Json& request, ModelState& state)
{
    checkEnumField(request, "invoiceCategory", 5, kInvoiceCategoryNames, state);
    checkEnumField(request, "documentFunction", 3, kDocumentFunctionNames, state);
    checkDateOfSupply(request, state);
    checkNotTextMap(request, "invoiceAdditionalFields", "invoiceAdditionalFields", state);
    // Elements that are not objects are passed over in silence here, since checkList has already
    // reported them.
    visitObjectElements(request, "items", [&](const Json& item, std::size_t i) {
        const std::string path = elementPath("items", i);
        checkNumber(item, "unitPriceTaxExcluded", path + ".unitPriceTaxExcluded", state);
        checkNumber(item, "taxableAmount", path + ".taxableAmount", state);
        checkNotTextMap(item, "itemAdditionalFields", path + ".itemAdditionalFields", state);
    });
    visitObjectElements(request, "payment", [&](const Json& payment, std::size_t i) {
        const std::string path = elementPath("payment", i) + ".paymentAdditionalFields";
        checkNotTextMap(payment, "paymentAdditionalFields", path, state);
    });
}

// Goes through the groups without stopping at a fault, so the sender gets them together; an empty
// state means that the request passed. With another protocol than v4, the v4 fields are left
// unchecked here.
ModelState checkInvoiceRequestFields(const Json& request, PosProtocol protocol)
{
    ModelState state;
    checkFieldLengths(request, state);
    checkDateFields(request, state);
    checkEnumFields(request, state);
    checkItemsAndPayments(request, state);
    checkOptions(request, state);
    if (protocol == PosProtocol::v4)
        checkV4Fields(request, state);
    return state;
}

std::string normalizeDateTimeText(std::string_view text)
{
    std::string result = trimmed(text);
    // A text without a blank, or with a T in it, is returned trimmed but otherwise as it came.
    if (result.find(' ') == std::string::npos || result.find('T') != std::string::npos)
        return result;
    // Trimmed and holding a blank, the text has at least two parts.
    if (!matchesWhole(result.substr(0, result.find(' ')), kDatePattern))
        return result;
    // The part before the first blank is known to be a day, so "YYYY-MM-DD hh:mm" becomes
    // "YYYY-MM-DDThh:mm". Further blanks are replaced as well.
    std::replace(result.begin(), result.end(), ' ', 'T');
    return result;
}

// Changes the request in place so that a v4 field with an unusable value does not make a v3
// request fail: the value becomes null where v4 would report a fault. Elements that are not
// objects are left alone.
void sanitizeV3InvoiceRequest(Json& request)
{
    if (!request.is_object())
        return;
    clearWhenReaderRefuses(request, "invoiceCategory", parseInvoiceCategory);
    clearWhenReaderRefuses(request, "documentFunction", parseDocumentFunction);
    // The text is parsed as it stands, so normalizeDateTexts has to run first for a day and time
    // parted by a blank.
    if (const Json* supply = given(request, "dateOfSupply");
        supply && (!supply->is_string() || !DateTime::parse(supply->get_ref<const std::string&>())))
        clearKey(request, "dateOfSupply");
    clearWhenNotTextMap(request, "invoiceAdditionalFields");
    updateObjectElements(request, "items", [](Json& item) {
        clearWhenNotNumber(item, "unitPriceTaxExcluded");
        clearWhenNotNumber(item, "taxableAmount");
        clearWhenNotTextMap(item, "itemAdditionalFields");
    });
    updateObjectElements(request, "payment",
                         [](Json& payment) { clearWhenNotTextMap(payment, "paymentAdditionalFields"); });
}

std::string generateRequestId()
{
    // 32 characters from an alphabet of 36 give about 165 bits, so a repeated identifier is not to
    // be expected.
    return secureRandomText(kRequestIdAlphabet, kRequestIdLength);
}

InvoiceRequest InvoiceRequest::parse(const Json& body, PosProtocol protocol, const Clock& clock)
{
    if (!body.is_object())
        throw FormatError("An invoice request must be a JSON object, got: " + json::kindName(body));
    // Both maps are kept: `request` is changed step by step, while `folded` still shows which keys
    // were sent.
    const Json folded = foldInvoiceRequestKeys(body);
    Json request = normalizeInvoiceRequestMap(folded);
    // The protocol decides whether the v4 fields are checked. A fault ends the parse here, before
    // defaults are set or values cleared.
    ModelState faults = checkInvoiceRequestFields(request, protocol);
    if (!faults.empty())
        throw ValidationException(std::move(faults));
    normalizeDateTexts(request);
    // Only a missing key gets the default; null or an empty text leaves the field unset.
    if (!folded.contains("dateAndTimeOfIssue"))
        request["dateAndTimeOfIssue"] = clock.nowLocal().toIsoString();
    // Comes after the date texts are normalised and before fromJson, which therefore receives the
    // cleared values.
    if (protocol == PosProtocol::v3)
        sanitizeV3InvoiceRequest(request);
    // fromJson is given the map alone, so the protocol has to be set on the result afterwards.
    InvoiceRequest result = fromJson(request);
    result.protocol = protocol;
    return result;
}

} // namespace orvane
