/*
 * Holds the conversions of the environment description: the canonical JSON that is both written
 * and read, a legacy JSON that is only written, and a text for display. Reading is strict and
 * builds the whole object before returning it, so a bad or missing key raises an exception and
 * leaves no half-filled result with the caller. The helpers at the top fetch and check values for
 * reading and shorten addresses for the display text. A separate function picks the receipt
 * language from a list of supported ones.
 */
#include "fiscal/EnvironmentParameters.h"

#include "base/Errors.h"
#include "base/JsonRead.h"
#include "base/Text.h"

#include <algorithm>
#include <string_view>

namespace orvane {

using namespace jsonread;

namespace {

// The legacy reader expects this spelling of the portal key; it must not be corrected.
constexpr const char* kLegacyPortalKey = "TaxpayerAdminPoortal";

// The result is a reference and not a copy, so callers must keep the document j alive while they
// use it.
const Json& required(const Json& j, const char* key)
{
    const Json* v = find(j, key);
    if (!v)
        throw FormatError(std::string("Missing required key \"") + key + "\"");
    return *v;
}

const Json& requireObject(const Json& j, const char* key)
{
    const Json& v = required(j, key);
    // Checked here so that a wrong type is reported under the name "endpoints", before
    // Endpoints::fromJson starts looking for keys inside it.
    if (!v.is_object())
        wrongType(key, "an object", v);
    return v;
}

std::vector<std::string> readTextList(const Json& j, const char* key)
{
    const Json& list = required(j, key);
    if (!list.is_array())
        wrongType(key, "a list", list);
    std::vector<std::string> out;
    for (const auto& item : list) {
        // One item that is not text fails the whole list; nothing is skipped or converted. An
        // empty array is accepted and gives an empty list.
        if (!item.is_string())
            wrongType(key, "a list of strings", item);
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string removeAll(std::string text, std::string_view part)
{
    // After a cut the search resumes at the same position, because the following text has moved
    // there. The part must not be empty: an empty one would be found again at the same place
    // without end.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos))
        text.erase(pos, part.size());
    return text;
}

// A service address for the operator: without scheme and default port.
std::string displayAddress(const std::string& url)
{
    // The slash is removed together with the port, so "host:443/" is shown as "host". An address
    // that ends in ":443" without a slash keeps its port.
    return removeAll(removeAll(url, "https://"), ":443/");
}

// The verification base: the port goes but a path stays attached to the host.
std::string displayRoot(const std::string& url)
{
    // Leaving the slash out of the search text is what keeps the path readable: "host:443/v"
    // becomes "host/v".
    return removeAll(removeAll(url, "https://"), ":443");
}

std::string joined(const std::vector<std::string>& items, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item but the first, so one item stands alone and an empty
        // list gives an empty text.
        if (i > 0)
            out += separator;
        out += items[i];
    }
    return out;
}

} // namespace

Json Endpoints::toJson() const
{
    Json j = Json::object();
    j["taxpayerAdminPortal"] = taxpayerAdminPortal;
    j["taxCoreApi"] = taxCoreApi;
    j["vsdc"] = vsdc;
    j["root"] = root;
    return j;
}

Endpoints Endpoints::fromJson(const Json& j)
{
    Endpoints e;
    e.taxpayerAdminPortal = reqText(j, "taxpayerAdminPortal");
    e.taxCoreApi = reqText(j, "taxCoreApi");
    e.vsdc = reqText(j, "vsdc");
    e.root = reqText(j, "root");
    return e;
}

// The key names must stay the same as those in fromJson, which requires each of them.
Json EnvironmentParameters::toJson() const
{
    Json j = Json::object();
    j["organizationName"] = organizationName;
    j["serverTimeZone"] = serverTimeZone;
    j["street"] = street;
    j["city"] = city;
    j["country"] = country;
    j["endpoints"] = endpoints.toJson();
    j["environmentName"] = environmentName;
    j["logo"] = logo;
    j["ntpServer"] = ntpServer;
    j["supportedLanguages"] = supportedLanguages;
    return j;
}

EnvironmentParameters EnvironmentParameters::fromJson(const Json& j)
{
    EnvironmentParameters p;
    p.organizationName = reqText(j, "organizationName");
    p.serverTimeZone = reqText(j, "serverTimeZone");
    p.street = reqText(j, "street");
    p.city = reqText(j, "city");
    p.country = reqText(j, "country");
    p.endpoints = Endpoints::fromJson(requireObject(j, "endpoints"));
    p.environmentName = reqText(j, "environmentName");
    p.logo = reqText(j, "logo");
    p.ntpServer = reqText(j, "ntpServer");
    p.supportedLanguages = readTextList(j, "supportedLanguages");
    return p;
}

// The supported languages are not part of this form. The tax rate groups come from the caller,
// because this object does not hold them, and they keep the order in which they were passed.
Json EnvironmentParameters::toLegacyJson(const std::vector<TaxRateGroup>& groups) const
{
    Json legacyEndpoints = Json::object();
    legacyEndpoints[kLegacyPortalKey] = endpoints.taxpayerAdminPortal;
    legacyEndpoints["TaxCoreApi"] = endpoints.taxCoreApi;
    legacyEndpoints["VSDC"] = endpoints.vsdc;
    legacyEndpoints["Root"] = endpoints.root;

    Json legacyGroups = Json::array();
    for (const auto& group : groups)
        legacyGroups.push_back(group.toLegacyJson());

    Json j = Json::object();
    j["OrganizationName"] = organizationName;
    j["ServerTimeZone"] = serverTimeZone;
    j["Street"] = street;
    j["City"] = city;
    j["Country"] = country;
    j["Endpoints"] = std::move(legacyEndpoints);
    j["EnvironmentName"] = environmentName;
    j["Logo"] = logo;
    j["NTPServer"] = ntpServer;
    j["ActiveTaxRateGroup"] = std::move(legacyGroups);
    return j;
}

// Shortens the addresses for the reader's eye only; the members and both JSON forms keep them in
// full. The logo is left out.
std::string EnvironmentParameters::toDisplayText() const
{
    return "Organization: \n" + organizationName + "\n\nTime Zone: \n" + serverTimeZone + "\n\nAddress: \n" + street
        + ", " + city + ", " + country + "\n\nEnvironment: " + environmentName + "\nNTP Server: " + ntpServer
        + "\n\nSupported Languages: \n" + joined(supportedLanguages, ", ") + "\n\nEndpoints: \nTaxPayer Admin: \n"
        + displayAddress(endpoints.taxpayerAdminPortal) + "\n\nTaxCore API: \n" + displayAddress(endpoints.taxCoreApi)
        + "\n\nVSDC: \n" + displayAddress(endpoints.vsdc) + "\n\nInvoice verification URL: \n"
        + displayRoot(endpoints.root) + "\n";
}

std::optional<std::string> journalLanguageAmong(const std::vector<std::string>& supported,
                                                const std::optional<std::string>& acceptLanguage)
{
    if (supported.empty())
        return std::nullopt;
    if (acceptLanguage) {
        std::string_view rest = *acceptLanguage;
        while (true) {
            const auto end = rest.find(';');
            // With "sr" and "en" supported, the text "de;en;q=0.8" is tried as "de" and then "en",
            // which is returned. The comparison is exact, so "EN" would not match.
            const std::string part = trimmed(rest.substr(0, end));
            if (std::find(supported.begin(), supported.end(), part) != supported.end())
                return part;
            // The end is tested after the comparison, so that the last part, which has no ";"
            // behind it, is still tried.
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    return supported.front();
}

} // namespace orvane
