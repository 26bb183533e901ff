/*
 * Gathers device status values field by field and turns the finished record into JSON in three
 * shapes or into a labelled text. The builder's setters and default methods can be chained in any
 * order, and the last write to a field wins. build() copies the fields into a StatusInfo with
 * plain empty values for what was not set, except the tax rates, which stay absent. The full JSON
 * shows that absence as null, and the API answer is the full JSON with the nulls removed.
 */
#include "fiscal/StatusInfo.h"

#include "base/DateTime.h"

#include <string_view>
#include <utility>

namespace orvane {

namespace {

template <typename T>
Json listJson(const std::vector<T>& items, auto&& convert)
{
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(convert(item));
    return list;
}

// Keeps absent and present apart: no groups gives null, which toApiJson later drops, while a
// present list gives an array.
Json groupsJson(const std::optional<std::vector<TaxRateGroup>>& groups)
{
    if (!groups)
        return nullptr;
    return listJson(*groups, [](const TaxRateGroup& g) { return g.toJson(); });
}

// The separator goes in front of each item but the first: "0100" and "1500" give "0100, 1500", and
// an empty list gives an empty text.
template <typename T>
std::string joined(const std::vector<T>& items, auto&& toText)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += toText(items[i]);
    }
    return out;
}

std::string same(const std::string& text)
{
    return text;
}

// V is deduced apart from T, so a setter can hand over either a plain value or an optional; an
// empty optional clears the field.
template <typename T, typename V>
StatusInfoBuilder& assign(StatusInfoBuilder& builder, std::optional<T>& field, V&& value)
{
    field = std::forward<V>(value);
    return builder;
}

std::string yesNo(bool value)
{
    return value ? "true" : "false";
}

} // namespace

Json StatusInfo::toJson() const
{
    Json j = Json::object();
    j["isPinRequired"] = isPinRequired;
    j["auditRequired"] = auditRequired;
    j["lastInvoiceNumber"] = lastInvoiceNumber;
    j["protocolVersion"] = protocolVersion;
    j["secureElementVersion"] = secureElementVersion;
    j["hardwareVersion"] = hardwareVersion;
    j["softwareVersion"] = softwareVersion;
    j["deviceSerialNumber"] = deviceSerialNumber;
    j["make"] = make;
    j["model"] = model;
    j["mssc"] = mssc;
    j["gsc"] = gsc;
    j["sdcDateTime"] = sdcDateTime;
    j["supportedLanguages"] = supportedLanguages;
    j["uid"] = uid;
    j["taxCoreApi"] = taxCoreApi;
    j["currentTaxRates"] = currentTaxRates ? currentTaxRates->toJson() : Json(nullptr);
    j["allTaxRates"] = groupsJson(allTaxRates);
    return j;
}

// Looks at top-level keys only. As toJson fills the other keys with flags, texts and lists, only
// the two tax rate keys can drop out; an empty list keeps its key.
Json StatusInfo::toApiJson() const
{
    Json j = toJson();
    for (auto it = j.begin(); it != j.end();) {
        // erase invalidates the iterator and returns the next one, so the loop steps forward by
        // itself only when nothing was removed.
        if (it.value().is_null())
            it = j.erase(it);
        else
            ++it;
    }
    return j;
}

// Leaves out the languages, the UID, the TaxCore API and the tax rates, which this shape has no
// keys for.
Json StatusInfo::toLegacyJson() const
{
    Json j = Json::object();
    j["IsPinRequired"] = isPinRequired;
    j["AuditRequired"] = auditRequired;
    j["DT"] = formatDateTimeWithOffset(sdcDateTime);
    j["LastInvoiceNumber"] = lastInvoiceNumber;
    j["ProtocolVersion"] = protocolVersion;
    j["SecureElementVersion"] = secureElementVersion;
    j["HardwareVersion"] = hardwareVersion;
    j["SoftwareVersion"] = softwareVersion;
    j["DeviceSerialNumber"] = deviceSerialNumber;
    j["Make"] = make;
    j["Model"] = model;
    j["MSSC"] = mssc;
    // Codes become padded texts here, while toJson writes them as numbers: 210 is "0210" here and
    // 210 there.
    j["GSC"] = listJson(gsc, formatGscCode);
    return j;
}

std::string StatusInfo::toDisplayText() const
{
    // The order of this array is the order in the text. The labels are views of string literals
    // and stay valid; the values are copies or new texts. GSC codes are not padded, so 5 shows as
    // "5" and not as the "0005" of toLegacyJson.
    const std::pair<std::string_view, std::string> lines[] = {
        {"Is Pin Required:", yesNo(isPinRequired)},
        {"Audit Required:", yesNo(auditRequired)},
        {"Last Invoice Number:", lastInvoiceNumber},
        {"Protocol Version:", protocolVersion},
        {"SE Version:", secureElementVersion},
        {"Hardware Version:", hardwareVersion},
        {"Software Version:", softwareVersion},
        {"Device Serial Number (MRC):", deviceSerialNumber},
        {"Make:", make},
        {"Model:", model},
        {"MSCC:", joined(mssc, same)},
        {"GSC:", joined(gsc, [](int code) { return std::to_string(code); })},
        {"SDC Date Time:", sdcDateTime},
        {"Supported Languages:", joined(supportedLanguages, same)},
        {"UID:", uid},
        {"TaxCore API:", taxCoreApi},
    };
    std::string text;
    for (const auto& [label, value] : lines) {
        if (!text.empty())
            text += "\n\n";
        text.append(label).append("\n").append(value);
    }
    return text;
}

StatusInfoBuilder& StatusInfoBuilder::setIsPinRequired(bool value)
{
    return assign(*this, m_isPinRequired, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setAuditRequired(bool value)
{
    return assign(*this, m_auditRequired, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setLastInvoiceNumber(std::string value)
{
    return assign(*this, m_lastInvoiceNumber, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setProtocolVersion(std::string value)
{
    return assign(*this, m_protocolVersion, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setSecureElementVersion(std::string value)
{
    return assign(*this, m_secureElementVersion, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setHardwareVersion(std::string value)
{
    return assign(*this, m_hardwareVersion, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setSoftwareVersion(std::string value)
{
    return assign(*this, m_softwareVersion, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setDeviceSerialNumber(std::string value)
{
    return assign(*this, m_deviceSerialNumber, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setMake(std::string value)
{
    return assign(*this, m_make, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setModel(std::string value)
{
    return assign(*this, m_model, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setMssc(std::vector<std::string> value)
{
    return assign(*this, m_mssc, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setGsc(std::vector<int> value)
{
    return assign(*this, m_gsc, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setSdcDateTime(std::string value)
{
    return assign(*this, m_sdcDateTime, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setSupportedLanguages(std::vector<std::string> value)
{
    return assign(*this, m_supportedLanguages, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setUid(std::string value)
{
    return assign(*this, m_uid, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setTaxCoreApi(std::string value)
{
    return assign(*this, m_taxCoreApi, std::move(value));
}

StatusInfoBuilder& StatusInfoBuilder::setCurrentTaxRates(std::optional<TaxRateGroup> value)
{
    return assign(*this, m_currentTaxRates, std::move(value));
}

// Does not go through assign, because an empty list has to unset the field, even one filled
// earlier. Stored as it is, it would be [] in toJson and its key would survive toApiJson.
StatusInfoBuilder& StatusInfoBuilder::setAllTaxRates(std::vector<TaxRateGroup> value)
{
    if (value.empty())
        m_allTaxRates.reset();
    else
        m_allTaxRates = std::move(value);
    return *this;
}

// The default methods run the ordinary setters, so a later set call overrides them. build() does
// not call them: a field neither set nor defaulted ends up as an empty text.
StatusInfoBuilder& StatusInfoBuilder::defaultProtocolVersion()
{
    return setProtocolVersion(kProtocolVersion);
}
StatusInfoBuilder& StatusInfoBuilder::defaultHardwareVersion()
{
    return setHardwareVersion(kHardwareVersion);
}
StatusInfoBuilder& StatusInfoBuilder::defaultSoftwareVersion()
{
    return setSoftwareVersion(kSoftwareVersion);
}
StatusInfoBuilder& StatusInfoBuilder::defaultMake()
{
    return setMake(kMake);
}
StatusInfoBuilder& StatusInfoBuilder::defaultModel()
{
    return setModel(kModel);
}

// Copies and does not move out, so the builder stays intact and can be changed and built from
// again.
StatusInfo StatusInfoBuilder::build() const
{
    StatusInfo s;
    s.isPinRequired = m_isPinRequired.value_or(false);
    s.auditRequired = m_auditRequired.value_or(false);
    s.lastInvoiceNumber = m_lastInvoiceNumber.value_or("");
    s.protocolVersion = m_protocolVersion.value_or("");
    s.secureElementVersion = m_secureElementVersion.value_or("");
    s.hardwareVersion = m_hardwareVersion.value_or("");
    s.softwareVersion = m_softwareVersion.value_or("");
    s.deviceSerialNumber = m_deviceSerialNumber.value_or("");
    s.make = m_make.value_or("");
    s.model = m_model.value_or("");
    s.mssc = m_mssc.value_or(std::vector<std::string>{});
    s.gsc = m_gsc.value_or(std::vector<int>{});
    s.sdcDateTime = m_sdcDateTime.value_or("");
    s.supportedLanguages = m_supportedLanguages.value_or(std::vector<std::string>{});
    s.uid = m_uid.value_or("");
    s.taxCoreApi = m_taxCoreApi.value_or("");
    s.currentTaxRates = m_currentTaxRates;
    s.allTaxRates = m_allTaxRates;
    return s;
}

std::string formatGscCode(int code)
{
    std::string text = std::to_string(code);
    // The test also guards the subtraction, which is unsigned and would wrap round to a huge count
    // for a text longer than four characters. 42 gets two zeros and becomes "0042".
    if (text.size() < 4)
        text.insert(0, 4 - text.size(), '0');
    return text;
}

} // namespace orvane
