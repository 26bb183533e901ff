/*
 * Builds status objects through a fluent builder and pins the exact text of their three outputs:
 * the current JSON, the legacy JSON and the display text. One nearly empty and one full status
 * cover the whole layout, and table-driven tests then vary a single input such as the tax rate
 * list, the date or the code lists. Expected JSON is compared as written text, so key order and
 * spacing count as well as values. The legacy dates expect Central European offsets for local
 * time.
 */
#include "fiscal/StatusInfo.h"

#include "base/Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvane;

namespace {

// Makes a tax rate group from a date in text form. A date that does not parse falls back to a
// default DateTime without failing the test, so a mistyped date shows up only as an unexpected
// validFrom.
TaxRateGroup group(long long groupId, const char* validFrom, std::vector<TaxCategory> categories)
{
    return {DateTime::parse(validFrom).value_or(DateTime()), groupId, std::move(categories)};
}

// A status as the status request builds it for a configured card that needs its PIN.
StatusInfo fullStatus()
{
    // The GSC list includes 5 because a code under four digits is written differently in each
    // form: the number 5 in the JSON, "0005" in the legacy JSON and plain 5 on display.
    return StatusInfoBuilder()
        .setIsPinRequired(true)
        .setAuditRequired(true)
        .setLastInvoiceNumber("AB12CD34-AB12CD34-14")
        .defaultProtocolVersion()
        .setSecureElementVersion("3.2.5")
        .defaultHardwareVersion()
        .defaultSoftwareVersion()
        .setDeviceSerialNumber("01-0001-ABCDEFGHJKLMN")
        .defaultMake()
        .defaultModel()
        .setMssc({"1500"})
        .setGsc({1500, 1400, 5})
        .setSdcDateTime("2024-05-01T10:20:30.000")
        .setSupportedLanguages({"sr-Cyrl-RS", "en-US"})
        .setUid("AB12CD34")
        .setTaxCoreApi("https://api.sandbox.example/")
        .setCurrentTaxRates(group(7, "2024-05-01T00:00:00", {{"VAT", 0, 1, {{"A", 20}}}}))
        .setAllTaxRates(
            {group(7, "2024-05-01T00:00:00", {{"VAT", 0, 1, {{"A", 20}}}}), group(6, "2024-01-01T00:00:00", {})})
        .build();
}

} // namespace

TEST(StatusInfoTest, NothingSetBuildsFalseFlagsEmptyValuesAndNullTaxRates)
{
    const StatusInfo status = StatusInfoBuilder().build();
    // Unset lists are written as [], but both tax rate members become null, so a reader of this
    // JSON has to accept null there.
    EXPECT_EQ(json::write(status.toJson()),
              R"({"isPinRequired":false,"auditRequired":false,"lastInvoiceNumber":"","protocolVersion":"",)"
              R"("secureElementVersion":"","hardwareVersion":"","softwareVersion":"","deviceSerialNumber":"",)"
              R"("make":"","model":"","mssc":[],"gsc":[],"sdcDateTime":"","supportedLanguages":[],"uid":"",)"
              R"("taxCoreApi":"","currentTaxRates":null,"allTaxRates":null})");
    // The legacy form has its own key names and order, with DT in third place, and leaves out the
    // UID, languages, API address and tax rates. An empty date stays empty and gets no offset.
    EXPECT_EQ(json::write(status.toLegacyJson()),
              R"({"IsPinRequired":false,"AuditRequired":false,"DT":"","LastInvoiceNumber":"",)"
              R"("ProtocolVersion":"","SecureElementVersion":"","HardwareVersion":"","SoftwareVersion":"",)"
              R"("DeviceSerialNumber":"","Make":"","Model":"","MSSC":[],"GSC":[]})");
    // Each entry is a heading, a newline, the value and then a blank line, so an empty value shows
    // as three newlines in a row. The last entry has no blank line after it, and the text ends
    // right after its heading's newline.
    EXPECT_EQ(status.toDisplayText(),
              "Is Pin Required:\nfalse\n\nAudit Required:\nfalse\n\nLast Invoice Number:\n\n\n"
              "Protocol Version:\n\n\nSE Version:\n\n\nHardware Version:\n\n\nSoftware Version:\n\n\n"
              "Device Serial Number (MRC):\n\n\nMake:\n\n\nModel:\n\n\nMSCC:\n\n\nGSC:\n\n\n"
              "SDC Date Time:\n\n\nSupported Languages:\n\n\nUID:\n\n\nTaxCore API:\n");
}

TEST(StatusInfoTest, AFullStatusInItsThreeForms)
{
    const StatusInfo status = fullStatus();
    // Dates of tax rate groups are written with milliseconds although they were given without, and
    // the rate 20 comes out as 20.0. The second group has no categories and still writes an empty
    // array.
    EXPECT_EQ(json::write(status.toJson()),
              R"({"isPinRequired":true,"auditRequired":true,"lastInvoiceNumber":"AB12CD34-AB12CD34-14",)"
              R"("protocolVersion":"1.0.0.0","secureElementVersion":"3.2.5","hardwareVersion":"1.0.0.0",)"
              R"("softwareVersion":"3.0.0","deviceSerialNumber":"01-0001-ABCDEFGHJKLMN","make":"Quenvik LLC",)"
              R"("model":"Orvane","mssc":["1500"],"gsc":[1500,1400,5],"sdcDateTime":"2024-05-01T10:20:30.000",)"
              R"("supportedLanguages":["sr-Cyrl-RS","en-US"],"uid":"AB12CD34",)"
              R"("taxCoreApi":"https://api.sandbox.example/",)"
              R"("currentTaxRates":{"validFrom":"2024-05-01T00:00:00.000","groupId":7,"taxCategories":[)"
              R"({"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A","rate":20.0}]}]},)"
              R"("allTaxRates":[{"validFrom":"2024-05-01T00:00:00.000","groupId":7,"taxCategories":[)"
              R"({"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A","rate":20.0}]}]},)"
              R"({"validFrom":"2024-01-01T00:00:00.000","groupId":6,"taxCategories":[]}]})");
    // Local time in May in Belgrade is two hours ahead of UTC.
    EXPECT_EQ(json::write(status.toLegacyJson()),
              R"({"IsPinRequired":true,"AuditRequired":true,"DT":"2024-05-01T10:20:30.000+02:00",)"
              R"("LastInvoiceNumber":"AB12CD34-AB12CD34-14","ProtocolVersion":"1.0.0.0",)"
              R"("SecureElementVersion":"3.2.5","HardwareVersion":"1.0.0.0","SoftwareVersion":"3.0.0",)"
              R"("DeviceSerialNumber":"01-0001-ABCDEFGHJKLMN","Make":"Quenvik LLC","Model":"Orvane",)"
              R"("MSSC":["1500"],"GSC":["1500","1400","0005"]})");
    // Lists are joined with a comma and a space. The date appears as it was set, without the
    // offset that the legacy form adds, and tax rates are not displayed.
    EXPECT_EQ(status.toDisplayText(),
              "Is Pin Required:\ntrue\n\n"
              "Audit Required:\ntrue\n\n"
              "Last Invoice Number:\nAB12CD34-AB12CD34-14\n\n"
              "Protocol Version:\n1.0.0.0\n\n"
              "SE Version:\n3.2.5\n\n"
              "Hardware Version:\n1.0.0.0\n\n"
              "Software Version:\n3.0.0\n\n"
              "Device Serial Number (MRC):\n01-0001-ABCDEFGHJKLMN\n\n"
              "Make:\nQuenvik LLC\n\n"
              "Model:\nOrvane\n\n"
              "MSCC:\n1500\n\n"
              "GSC:\n1500, 1400, 5\n\n"
              "SDC Date Time:\n2024-05-01T10:20:30.000\n\n"
              "Supported Languages:\nsr-Cyrl-RS, en-US\n\n"
              "UID:\nAB12CD34\n\n"
              "TaxCore API:\nhttps://api.sandbox.example/");
}

TEST(StatusInfoTest, AnEmptyListOfAllTaxRatesIsKeptAsNone)
{
    const std::vector<TaxRateGroup> one = {group(6, "2024-01-01T00:00:00", {})};
    struct Case {
        const char* what;
        // Each inner list is the argument of one setAllTaxRates call, made in order on the same
        // builder. No inner list means the setter is not called, which differs from one call with
        // an empty list.
        std::vector<std::vector<TaxRateGroup>> calls;
        const char* expected;
    };
    // The third row shows that a later empty list replaces an earlier filled one: the result is
    // null, not the group from the first call.
    const Case cases[] = {
        {"never set", {}, "null"},
        {"set empty", {{}}, "null"},
        {"set, then set empty", {one, {}}, "null"},
        {"set", {one}, R"([{"validFrom":"2024-01-01T00:00:00.000","groupId":6,"taxCategories":[]}])"},
    };
    for (const auto& c : cases) {
        // A fresh builder for each case keeps the groups of one row from leaking into the next.
        StatusInfoBuilder builder;
        for (const auto& groups : c.calls)
            builder.setAllTaxRates(groups);
        EXPECT_EQ(json::write(builder.build().toJson()["allTaxRates"]), c.expected) << c.what;
    }
}

TEST(StatusInfoTest, LegacyDateTimeGetsTheLocalOffsetOnlyWhenItHasNone)
{
    // The first three rows already carry an offset, in the forms +01:00, -0530 and Z, and stay as
    // they are. Text that is not a date, or is empty, also passes through. The last two get the
    // offset valid on the date held, +01:00 in January and +02:00 in July, not the one valid when
    // the test runs. The six fraction digits survive, so the offset is added without shortening
    // the time.
    const struct {
        const char* held;
        const char* expected;
    } cases[] = {
        {"2024-05-01T10:20:30.000+01:00", "2024-05-01T10:20:30.000+01:00"},
        {"2024-05-01T10:20:30.000-0530", "2024-05-01T10:20:30.000-0530"},
        {"2024-05-01T10:20:30.000Z", "2024-05-01T10:20:30.000Z"},
        {"not a date", "not a date"},
        {"", ""},
        {"2024-01-15T10:20:30.123456", "2024-01-15T10:20:30.123456+01:00"},
        {"2024-07-15T23:59:59.000", "2024-07-15T23:59:59.000+02:00"},
    };
    for (const auto& c : cases) {
        const auto status = StatusInfoBuilder().setSdcDateTime(c.held).build();
        EXPECT_EQ(status.toLegacyJson()["DT"], c.expected) << c.held;
        // The current JSON returns the held text unchanged in every row; only the legacy form adds
        // an offset.
        EXPECT_EQ(status.toJson()["sdcDateTime"], c.held);
    }
}

TEST(StatusInfoTest, StatusCodeListsInTheLegacyFormAndOnDisplay)
{
    // The display text of a status with only its code lists set.
    const std::string before = "Is Pin Required:\nfalse\n\nAudit Required:\nfalse\n\nLast Invoice Number:\n\n\n"
                               "Protocol Version:\n\n\nSE Version:\n\n\nHardware Version:\n\n\n"
                               "Software Version:\n\n\nDevice Serial Number (MRC):\n\n\nMake:\n\n\nModel:\n\n\n";
    // Begins with the blank line that closes the GSC entry, so the expected text is before, the
    // two code entries and after, joined without further separators.
    const std::string after = "\n\nSDC Date Time:\n\n\nSupported Languages:\n\n\nUID:\n\n\nTaxCore API:\n";
    // The MSSC codes are strings and keep their zeros in both forms. The GSC codes are integers,
    // padded to four digits only in the legacy form: 0 becomes "0000" there but shows as 0 on
    // display. 12345 is longer than the padding and is not cut.
    const struct {
        std::vector<std::string> mssc;
        std::vector<int> gsc;
        const char* legacy;
        const char* msscLine;
        const char* gscLine;
    } cases[] = {
        {{"1300", "2400"},
         {1300, 2400},
         R"("MSSC":["1300","2400"],"GSC":["1300","2400"]})",
         "1300, 2400",
         "1300, 2400"},
        {{"0000"}, {5}, R"("MSSC":["0000"],"GSC":["0005"]})", "0000", "5"},
        {{}, {0, 100, 12345}, R"("MSSC":[],"GSC":["0000","0100","12345"]})", "", "0, 100, 12345"},
        {{"1500"}, {}, R"("MSSC":["1500"],"GSC":[]})", "1500", ""},
    };
    for (const auto& c : cases) {
        const auto status = StatusInfoBuilder().setMssc(c.mssc).setGsc(c.gsc).build();
        const std::string legacy = json::write(status.toLegacyJson());
        // Matching the end of the text, closing brace included, proves that the two code lists
        // come last, straight after Make and Model.
        EXPECT_TRUE(legacy.ends_with(std::string(R"("Make":"","Model":"",)") + c.legacy)) << legacy;
        EXPECT_EQ(status.toDisplayText(), before + "MSCC:\n" + c.msscLine + "\n\nGSC:\n" + c.gscLine + after);
    }
}

TEST(StatusInfoTest, FormatGscCode)
{
    // Four digits is a minimum width, not a limit: 5 becomes "0005", while 99999 keeps all five
    // digits.
    const struct {
        int code;
        const char* expected;
    } cases[] = {{0, "0000"}, {5, "0005"}, {100, "0100"}, {1300, "1300"}, {99999, "99999"}};
    for (const auto& c : cases)
        EXPECT_EQ(formatGscCode(c.code), c.expected) << c.code;
}
