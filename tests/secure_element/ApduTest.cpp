/*
 * Compares the bytes of card commands, the parts of card answers, the log text and the PIN
 * encoding with literals written out by hand. The tests mostly fill a table and then loop over it;
 * in the builder tests the commands are already built while the table is initialised, and the loop
 * only compares. Refusals are turned into text by errorOf so that they can sit in the same tables,
 * and log lines reach the tests through a Qt message handler installed for a limited scope. Some
 * tests chain the PIN encoding, the verify command and the logging, so a change in one can show up
 * in another's expected bytes.
 */
#include "secure_element/Apdu.h"
#include "secure_element/PinEncoding.h"

#include "base/Errors.h"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace orvane;

namespace {

// Lets a long generated block stand between hand-written bytes, which a plain braced byte list
// cannot do. Parts are appended in the order given, and an empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The cast wraps at 256, so counting(300) runs from 0 to 255 and then from 0 to 43. Neighbouring
// bytes differ, so a lost or shifted byte shows up in a comparison, which a constant fill would
// hide.
Bytes counting(std::size_t size, std::uint8_t first = 0)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Sixteen bytes, which is the length 0x10 in the expected select command. It is written out here
// and not taken from kFiscalAppletAid, so that a change to that constant is noticed.
const Bytes kAid = {0xA0, 0x00, 0x00, 0x07, 0x48, 0x46, 0x4A, 0x49, 0x2D, 0x54, 0x61, 0x78, 0x43, 0x6F, 0x72, 0x65};

// Folds the error type into the returned text: only an ArgumentError gives its bare message, other
// standard exceptions get a prefix, and a call that returns normally gives "(no error)". Comparing
// one string therefore checks both type and wording.
std::string errorOf(const std::function<void()>& call)
{
    // Handlers are tried in order, so the specific one has to stay ahead of the general one;
    // otherwise the prefix could end up on an ArgumentError too.
    try {
        call();
    } catch (const ArgumentError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("(other error) ") + e.what();
    }
    return "(no error)";
}

// Collects the console lines written while it lives.
class LogCapture {
public:
    // The list is shared by all instances, so it is emptied here to keep lines of an earlier
    // capture out of this one. For the same reason two captures must not be alive at once.
    LogCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Puts back the handler that was active before, so later tests log as usual. Qt takes a null
    // pointer here as its default handler.
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    const std::vector<std::string>& lines() const { return s_lines; }

private:
    // Qt accepts a plain function pointer, hence a static function. Severity and context are
    // dropped, and the message is not passed on to the previous handler, so captured lines do not
    // reach the console.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        s_lines.push_back(message.toStdString());
    }
    // Static because the handler has no object to write to.
    static inline std::vector<std::string> s_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

// The expected order is four header bytes, then length and data if data was given, then the
// extras, then a closing 00. An extra set to 0x00 still takes a byte, and extra2 alone moves up
// into the first free place. Data that is present but empty still writes its length 00, while the
// extended flag without data changes nothing.
TEST(ApduBuilderTest, GenericBuilderLaysOutHeaderLengthDataExtrasAndLe)
{
    const ApduCommandBuilder b;
    // 300 is 0x012C, which gives the extended length field 00 01 2C.
    const Bytes data300 = counting(300);
    // 255 is the most a one-byte length can hold, so this case ends the short form with FF.
    const Bytes data255 = counting(255);
    const struct {
        const char* what;
        Bytes actual;
        Bytes expected;
    } cases[] = {
        {"nothing else", b.buildApdu(0x88, 0x14), {0x88, 0x14, 0x04, 0x00, 0x00}},
        {"two extras",
         b.buildApdu(0x88, 0x04, {.extra1 = 0x00, .extra2 = 0x00}),
         {0x88, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"extra1 only", b.buildApdu(0x88, 0x15, {.extra1 = 0x7F}), {0x88, 0x15, 0x04, 0x00, 0x7F, 0x00}},
        {"extra2 only", b.buildApdu(0x88, 0x15, {.extra2 = 0x7E}), {0x88, 0x15, 0x04, 0x00, 0x7E, 0x00}},
        {"short data",
         b.buildApdu(0x88, 0x11, {.data = Bytes{1, 2, 3}}),
         {0x88, 0x11, 0x04, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00}},
        {"empty data", b.buildApdu(0x88, 0x11, {.data = Bytes{}}), {0x88, 0x11, 0x04, 0x00, 0x00, 0x00}},
        {"short data at its limit", b.buildApdu(0x88, 0x11, {.data = data255}),
         concat({{0x88, 0x11, 0x04, 0x00, 0xFF}, data255, {0x00}})},
        {"extended data", b.buildApdu(0x88, 0x13, {.data = data300, .extended = true}),
         concat({{0x88, 0x13, 0x04, 0x00, 0x00, 0x01, 0x2C}, data300, {0x00}})},
        {"extended without data", b.buildApdu(0x88, 0x15, {.extended = true}), {0x88, 0x15, 0x04, 0x00, 0x00}},
        {"data then extras",
         b.buildApdu(0x00, 0xA4, {.data = Bytes{9}, .extra1 = 0x01, .extra2 = 0x02}),
         {0x00, 0xA4, 0x04, 0x00, 0x01, 0x09, 0x01, 0x02, 0x00}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(ApduBuilderTest, GenericBuilderRefusesDataItsLengthFieldCannotHold)
{
    const ApduCommandBuilder b;
    // 256 and 65536 are the first sizes that no longer fit into one and two length bytes. The
    // refusal matters because a cut-off length, such as 00 for 256, would describe a different
    // command.
    const struct {
        std::size_t size;
        bool extended;
        const char* expected;
    } cases[] = {
        {256, false, "APDU data too long for a short length field: 256"},
        {1000, false, "APDU data too long for a short length field: 1000"},
        {65536, true, "APDU data too long for an extended length field: 65536"},
    };
    for (const auto& c : cases) {
        const Bytes data(c.size, 0x30);
        EXPECT_EQ(errorOf([&] { b.buildApdu(0x88, 0x11, {.data = data, .extended = c.extended}); }), c.expected);
    }
    // The largest accepted size, one below the refused 65536: 4 header bytes, 3 length bytes, the
    // data and the closing 00.
    const Bytes longest(65535, 0x30);
    EXPECT_EQ(b.buildApdu(0x88, 0x13, {.data = longest, .extended = true}).size(), 4u + 3u + 65535u + 1u);
}

TEST(ApduBuilderTest, EveryCommandOfTheAppletByteByByte)
{
    const ApduCommandBuilder b;
    const Bytes payload300 = counting(300, 7);
    // 256 is 0x0100, so the end audit command needs the three-byte length 00 01 00.
    const Bytes proof = counting(256, 0x80);
    const Bytes directive = {'e', 'y', 'J', '9'};
    // The endings differ and have to be kept per command: sign closes with two zero bytes, end
    // audit stops right after the proof, and the API version command is a bare four-byte header.
    // Sign uses the three-byte length even for one byte of payload, 00 00 01. In the forward
    // directive command the bytes 02 00 stand before a four-byte text, so they do not give its
    // length.
    const struct {
        const char* what;
        Bytes actual;
        Bytes expected;
    } cases[] = {
        {"select", b.buildSelectAppletApdu(), concat({{0x00, 0xA4, 0x04, 0x00, 0x10}, kAid, {0x00}})},
        {"verify PIN", b.buildVerifyPinApdu({1, 2, 3, 4}), {0x88, 0x11, 0x04, 0x00, 0x04, 1, 2, 3, 4, 0x00}},
        {"sign", b.buildSignInvoiceApdu(payload300),
         concat({{0x88, 0x13, 0x04, 0x00, 0x00, 0x01, 0x2C}, payload300, {0x00, 0x00}})},
        {"sign, small payload",
         b.buildSignInvoiceApdu({0xAB}),
         {0x88, 0x13, 0x04, 0x00, 0x00, 0x00, 0x01, 0xAB, 0x00, 0x00}},
        {"amount status", b.buildAmountStatusApdu(), {0x88, 0x14, 0x04, 0x00, 0x00}},
        {"last invoice", b.buildReadLastInvoiceApdu(), {0x88, 0x15, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"PIN tries", b.buildPinAttemptsApdu(), {0x88, 0x16, 0x04, 0x00, 0x00}},
        {"start audit", b.buildStartAuditApdu(), {0x88, 0x21, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"end audit", b.buildEndAuditApdu(proof), concat({{0x88, 0x20, 0x04, 0x00, 0x00, 0x01, 0x00}, proof})},
        {"forward directive",
         b.buildForwardDirectiveApdu(directive),
         {0x88, 0x40, 0x04, 0x00, 0x02, 0x00, 'e', 'y', 'J', '9', 0x00, 0x00}},
        {"public key", b.buildExportTaxCorePublicKeyApdu(), {0x88, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"certificate", b.buildReadCertificateApdu(), {0x88, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"applet version", b.buildGetSeVersionApdu(), {0x88, 0x08, 0x04, 0x00, 0x00}},
        {"API version", b.buildGetApiVersionApdu(), {0x88, 0x09, 0x00, 0x00}},
        {"GET RESPONSE", b.buildGetResponseApdu(0x10), {0x00, 0xC0, 0x00, 0x00, 0x10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;
    // Checks the exported constant itself; the select case above sees it only through the builder.
    EXPECT_EQ(Bytes(kFiscalAppletAid.begin(), kFiscalAppletAid.end()), kAid);
}

TEST(ApduBuilderTest, EndAuditRefusesAProofThatIsNot256Bytes)
{
    const ApduCommandBuilder b;
    // 255 and 257 lie on either side of the one accepted size. 256 bytes in Base64 take 86 groups
    // of 4 characters, which is 344, so a proof that was not decoded first is refused by its
    // length.
    const struct {
        std::size_t size;
        const char* expected;
    } cases[] = {
        {0, "Proof of audit must be 256 bytes long, got 0"},
        {255, "Proof of audit must be 256 bytes long, got 255"},
        {257, "Proof of audit must be 256 bytes long, got 257"},
        {344, "Proof of audit must be 256 bytes long, got 344"}, // still Base64 text
    };
    for (const auto& c : cases) {
        const Bytes proof(c.size, 0x41);
        EXPECT_EQ(errorOf([&] { b.buildEndAuditApdu(proof); }), c.expected);
    }
}

TEST(ApduResponseTest, ParseSplitsDataFromTheTwoStatusBytes)
{
    // Only the last two bytes are the status; a 90 00 further ahead, as in 90 00 6A 80, stays data
    // and does not mean success. The status word is sw1 * 256 + sw2, so 00 and FF give 0x00FF, and
    // bytes above 0x7F must come out positive.
    const struct {
        Bytes raw;
        Bytes data;
        int sw1;
        int sw2;
        std::uint16_t statusWord;
        bool success;
    } cases[] = {
        {{0x90, 0x00}, {}, 144, 0, 0x9000, true},
        {{0x01, 0x02, 0x90, 0x00}, {1, 2}, 144, 0, 0x9000, true},
        {{0x63, 0xC2}, {}, 0x63, 0xC2, 0x63C2, false},
        {{0x90, 0x00, 0x6A, 0x80}, {0x90, 0x00}, 0x6A, 0x80, 0x6A80, false},
        {{0xFF, 0x00, 0xFF}, {0xFF}, 0x00, 0xFF, 0x00FF, false},
    };
    for (const auto& c : cases) {
        const auto r = ApduResponse::parse(c.raw);
        EXPECT_EQ(r.data(), c.data);
        EXPECT_EQ(r.sw1(), c.sw1);
        EXPECT_EQ(r.sw2(), c.sw2);
        EXPECT_EQ(r.statusWord(), c.statusWord);
        EXPECT_EQ(r.isSuccess(), c.success);
    }
}

TEST(ApduResponseTest, ParseRefusesAnswersShorterThanTheStatusWord)
{
    // Zero and one byte are the two lengths that cannot hold a status word. Two bytes are enough
    // and give empty data, as the first parse case shows.
    for (const Bytes& raw : {Bytes{}, Bytes{0x90}})
        EXPECT_EQ(errorOf([&] { ApduResponse::parse(raw); }), "APDU response must be at least 2 bytes long")
            << raw.size();
}

TEST(ApduResponseTest, DescribeAndTextForm)
{
    // The two forms use different number bases: describe() writes the status bytes in lower-case
    // hex without a leading zero, so 0x0F becomes f, while toString() writes them in decimal, so
    // 0x63 becomes 99. The data bytes are decimal in both.
    const struct {
        ApduResponse response;
        const char* describe;
        const char* text;
    } cases[] = {
        {{{}, 0x63, 0xC2}, "SW1: 63 | SW2: c2 | DATA: []", "APDU Response(data: [], SW1: 99, SW2: 194)"},
        {{{1, 2}, 0x90, 0x00}, "SW1: 90 | SW2: 0 | DATA: [1, 2]", "APDU Response(data: [1, 2], SW1: 144, SW2: 0)"},
        {{{255, 0, 16}, 0x6A, 0x0F},
         "SW1: 6a | SW2: f | DATA: [255, 0, 16]",
         "APDU Response(data: [255, 0, 16], SW1: 106, SW2: 15)"},
        {{{7}, 0x00, 0xFF}, "SW1: 0 | SW2: ff | DATA: [7]", "APDU Response(data: [7], SW1: 0, SW2: 255)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.response.describe(), c.describe);
        EXPECT_EQ(c.response.toString(), c.text);
    }
}

TEST(ApduLogTest, HexTextMasksThePinOfAVerifyCommandOnly)
{
    // Masking depends on the command, not on what the bytes look like, so the digit values 00 and
    // 09 are hidden as well as character codes. When the length byte says 2 but four bytes follow,
    // all four are masked. The header, the length and a correctly placed closing 00 stay readable.
    const struct {
        const char* what;
        Bytes bytes;
        const char* expected;
    } cases[] = {
        {"verify PIN", {0x88, 0x11, 0x04, 0x00, 0x04, 0x31, 0x32, 0x33, 0x34, 0x00}, "88 11 04 00 04 ** ** ** ** 00"},
        {"verify PIN, digit values", {0x88, 0x11, 0x04, 0x00, 0x02, 0x00, 0x09, 0x00}, "88 11 04 00 02 ** ** 00"},
        {"verify PIN whose length lies",
         {0x88, 0x11, 0x04, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04},
         "88 11 04 00 02 ** ** ** **"},
        {"verify PIN header only", {0x88, 0x11, 0x04, 0x00, 0x00}, "88 11 04 00 00"},
        {"amount status answer", {0x00, 0x00, 0x00, 0x00, 0x00, 0x27, 0x10, 0xAB}, "00 00 00 00 00 27 10 AB"},
        {"sign command", {0x88, 0x13, 0x04, 0x00, 0x00, 0x00, 0x01, 0x5A, 0x00, 0x00}, "88 13 04 00 00 00 01 5A 00 00"},
        {"empty", {}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskedApduHex(c.bytes), c.expected) << c.what;
}

TEST(ApduLogTest, LogLineOfAVerifyCommandCarriesNoPinDigit)
{
    const ApduCommandBuilder b;
    const struct {
        Bytes bytes;
        const char* expected;
    } cases[] = {
        {b.buildVerifyPinApdu(pinToBytes("3.2.5", "4711")), "APDUCommand: 88 11 04 00 04 ** ** ** ** 00"},
        {b.buildAmountStatusApdu(), "APDUCommand: 88 14 04 00 00"},
    };
    for (const auto& c : cases) {
        // Created anew for each command, so the comparison with a one-element list also proves
        // that exactly one line was logged.
        LogCapture capture;
        logApduHex(c.bytes);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.expected});
    }
}

TEST(PinEncodingTest, DigitsBecomeCharacterCodesOnlyOnApplets322To328)
{
    // Applets 3.2.2 to 3.2.8 get 0x30 plus the digit, so 9 becomes 0x39; the other versions listed
    // get the digit's value, 0x09. An incomplete or empty version falls into the second group.
    // Blanks, tabs and line feeds around the PIN are removed before encoding.
    const struct {
        const char* version;
        const char* pin;
        Bytes expected;
    } cases[] = {
        {"3.2.5", "1234", {0x31, 0x32, 0x33, 0x34}},       {"3.2.2", "0905", {0x30, 0x39, 0x30, 0x35}},
        {"3.2.8", "1234", {0x31, 0x32, 0x33, 0x34}},       {"3.2.9", "1234", {0x01, 0x02, 0x03, 0x04}},
        {"3.2.1", "1234", {0x01, 0x02, 0x03, 0x04}},       {"3.2.0", "0909", {0x00, 0x09, 0x00, 0x09}},
        {"3.1.1", "1234", {0x01, 0x02, 0x03, 0x04}},       {"3.3.0", "1234", {0x01, 0x02, 0x03, 0x04}},
        {"4.0.0", "1234", {0x01, 0x02, 0x03, 0x04}},       {"2.2.5", "1234", {0x01, 0x02, 0x03, 0x04}},
        {"3.2", "1234", {0x01, 0x02, 0x03, 0x04}},         {"", "1234", {0x01, 0x02, 0x03, 0x04}},
        {"3.2.5", "  1234\t\n", {0x31, 0x32, 0x33, 0x34}}, {"3.2.9", " 7 ", {0x07}},
        {"3.2.9", "12345678", {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pinToBytes(c.version, c.pin), c.expected) << c.version << " '" << c.pin << "'";
}

TEST(PinEncodingTest, RefusesAnEmptyOrNonDigitPin)
{
    // Trimming works only at the ends, so "12 34" is refused, and a PIN of blanks is refused as
    // empty. The Arabic-Indic digits show that only 0 to 9 count as digits, not whatever Unicode
    // classes as one.
    for (const char* pin : {"", "   ", "12a4", "12 34", "-123", "+123", "١٢٣٤", "12.3", "\t"})
        EXPECT_EQ(errorOf([&] { pinToBytes("3.2.5", pin); }), "Provided value must consist only of digits.")
            << "'" << pin << "'";
}

TEST(PinEncodingTest, VerifyCommandCarriesTheEncodedPin)
{
    const ApduCommandBuilder b;
    SecureElementInfo info;
    const struct {
        const char* version;
        Bytes expected;
    } cases[] = {
        {"3.2.5", {0x88, 0x11, 0x04, 0x00, 0x04, 0x35, 0x30, 0x39, 0x32, 0x00}},
        {"3.2.9", {0x88, 0x11, 0x04, 0x00, 0x04, 0x05, 0x00, 0x09, 0x02, 0x00}},
    };
    for (const auto& c : cases) {
        // Only the version is filled in, which is all the encoding takes from the record. The
        // length stays 4 for both applets; only the four data bytes change.
        info.appletVersion = c.version;
        EXPECT_EQ(b.buildVerifyPinApdu(pinToBytes(info, "5092")), c.expected) << c.version;
    }
}

TEST(PinEncodingTest, VersionComparisonWithinMajorThree)
{
    // Parts compare as numbers, so 3.2.10 is above 3.2.9 although it sorts lower as text. A higher
    // major version passes whatever minor and patch are asked for, and a lower one fails even
    // against 0 and 0. Fewer than three parts, or a part that is not a number, gives false; a
    // fourth part is ignored.
    const struct {
        const char* version;
        int minor;
        int patch;
        bool expected;
    } cases[] = {
        {"3.2.2", 2, 2, true},  {"3.2.1", 2, 2, false}, {"3.3.0", 2, 9, true},   {"3.1.9", 2, 0, false},
        {"3.2.9", 2, 9, true},  {"3.2.10", 2, 9, true}, {"4.0.0", 9, 9, true},   {"2.9.9", 0, 0, false},
        {"10.0.0", 2, 2, true}, {"3.2", 0, 0, false},   {"3", 0, 0, false},      {"", 0, 0, false},
        {"3.x.1", 0, 0, false}, {"3..1", 0, 0, false},  {"3.2.5.1", 2, 5, true}, {"03.02.05", 2, 5, true},
    };
    SecureElementInfo info;
    for (const auto& c : cases) {
        info.appletVersion = c.version;
        EXPECT_EQ(isVersionAtLeast(c.version, c.minor, c.patch), c.expected)
            << c.version << " >= 3." << c.minor << "." << c.patch;
        EXPECT_EQ(isVersionAtLeast(info, c.minor, c.patch), c.expected) << c.version;
    }
}

TEST(PinEncodingTest, PinTriesQueryFromApplet311)
{
    // The limit is 3.1.1, so 3.1.0 just misses it. "3.1" has no patch number and counts as
    // unsupported.
    const struct {
        const char* version;
        bool expected;
    } cases[] = {
        {"3.1.0", false}, {"3.1.1", true},  {"3.0.9", false}, {"3.2.0", true},
        {"4.0.0", true},  {"2.9.9", false}, {"3.1", false},   {"", false},
    };
    SecureElementInfo info;
    for (const auto& c : cases) {
        info.appletVersion = c.version;
        EXPECT_EQ(supportsPinAttemptsQuery(c.version), c.expected) << c.version;
        EXPECT_EQ(supportsPinAttemptsQuery(info), c.expected) << c.version;
    }
}
