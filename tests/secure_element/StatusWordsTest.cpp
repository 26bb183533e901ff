/*
 * Checks how a card's two status bytes become a refusal value, and how that value yields its name,
 * texts and response code. One table drives the first test row by row, and words outside the table
 * run under a message handler that records the warnings they cause. The last two tests cover the
 * count of PIN tries read straight from a word, and the exception that carries a refusal to a
 * general catcher. Recorded warnings live in one static list, so two captures must not be alive at
 * the same time.
 */
#include "secure_element/StatusWords.h"
#include "secure_element/Apdu.h"

#include "base/Errors.h"
#include "base/ResponseCode.h"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace orvane;

namespace {

// Collects the warning lines written while it lives.
class WarningCapture {
public:
    // The list is static and outlives each capture, so it is emptied here; otherwise the lines of
    // an earlier capture would be compared again. qInstallMessageHandler returns the handler it
    // replaces, and that one is kept for the destructor to put back.
    WarningCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&WarningCapture::handle);
    }
    ~WarningCapture() { qInstallMessageHandler(m_previous); }
    const std::vector<std::string>& lines() const { return s_lines; }

private:
    // Qt takes a plain function pointer, so the handler has no object to write to and the lines
    // have to be static. It replaces the previous handler and passes nothing on: messages of other
    // types vanish while a capture lives.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type == QtWarningMsg)
            s_lines.push_back(message.toStdString());
    }
    static inline std::vector<std::string> s_lines;
    QtMessageHandler m_previous = nullptr;
};

// One row holds a status word and what the program must derive from it. The name is the bare
// enumerator; the test adds the "APDUErrors." prefix itself where the qualified form is expected.
struct StatusWordCase {
    std::uint8_t sw1;
    std::uint8_t sw2;
    APDUErrors value;
    const char* name;
    const char* text;
    ResponseCode code;
};

// The applet's refusals in declaration order, with the texts and codes a POS and the log see.
const StatusWordCase kTable[] = {
    {0x63, 0x01, APDUErrors::pinRequired, "pinRequired", "PIN verification required", ResponseCode::pinCodeRequired},
    {0x63, 0x02, APDUErrors::wrongPINCode, "wrongPINCode", "Wrong PIN code", ResponseCode::pinNotOK},
    {0x63, 0x03, APDUErrors::wrongPINSize, "wrongPINSize", "Wrong PIN size", ResponseCode::pinNotOK},
    {0x63, 0x04, APDUErrors::taxCategoriesExceeded, "taxCategoriesExceeded",
     "Maximum number of tax categories exceeded", ResponseCode::taxCategoriesExceeded},
    {0x63, 0x05, APDUErrors::maximumLimitExceeded, "maximumLimitExceeded", "Maximum amount of tax exceeded",
     ResponseCode::maximumLimitExceeded},
    {0x63, 0x06, APDUErrors::auditNotStarted, "auditNotStarted", "Audit has not been started yet",
     ResponseCode::auditNotStarted},
    {0x63, 0x07, APDUErrors::fiscalizationDisabledByTheSystem, "fiscalizationDisabledByTheSystem",
     "Fiscalization disabled by the system", ResponseCode::fiscalizationDisabled},
    {0x63, 0x08, APDUErrors::invalidInvoiceData, "invalidInvoiceData", "APDU Error: APDUErrors.invalidInvoiceData",
     ResponseCode::invalidInvoiceData},
    {0x63, 0x10, APDUErrors::cardLocked, "cardLocked", "Card locked due to too many wrong PIN attempts",
     ResponseCode::cardLocked},
    {0x63, 0xC0, APDUErrors::wrongPINZeroAttemptsRemaining, "wrongPINZeroAttemptsRemaining",
     "APDU Error: APDUErrors.wrongPINZeroAttemptsRemaining", ResponseCode::cardLocked},
    {0x63, 0xC1, APDUErrors::wrongPINOneAttemptRemaining, "wrongPINOneAttemptRemaining",
     "APDU Error: APDUErrors.wrongPINOneAttemptRemaining", ResponseCode::pinNotOK},
    {0x63, 0xC2, APDUErrors::wrongPINTwoAttemptsRemaining, "wrongPINTwoAttemptsRemaining",
     "APDU Error: APDUErrors.wrongPINTwoAttemptsRemaining", ResponseCode::pinNotOK},
    {0x63, 0xC3, APDUErrors::wrongPINThreeAttemptsRemaining, "wrongPINThreeAttemptsRemaining",
     "APDU Error: APDUErrors.wrongPINThreeAttemptsRemaining", ResponseCode::pinNotOK},
    {0x63, 0xC4, APDUErrors::wrongPINFourAttemptsRemaining, "wrongPINFourAttemptsRemaining",
     "APDU Error: APDUErrors.wrongPINFourAttemptsRemaining", ResponseCode::pinNotOK},
    {0x63, 0xC5, APDUErrors::wrongPINFiveAttemptsRemaining, "wrongPINFiveAttemptsRemaining",
     "APDU Error: APDUErrors.wrongPINFiveAttemptsRemaining", ResponseCode::pinNotOK},
    {0x63, 0xFF, APDUErrors::secureElementCounterOverflow, "secureElementCounterOverflow",
     "Secure Element counter has reached its limit", ResponseCode::seCounterOverflow},
    {0x67, 0x00, APDUErrors::dataShallBe256BytesLong, "dataShallBe256BytesLong", "Data must be 256 bytes long",
     ResponseCode::invalidAuditIdentification},
    {0x6A, 0x80, APDUErrors::auditIdentificationIsNotValid, "auditIdentificationIsNotValid",
     "Invalid audit identification", ResponseCode::invalidAuditIdentification},
    {0x6F, 0x00, APDUErrors::invalidAuditIdentification, "invalidAuditIdentification",
     "APDU Command Data cannot be recognized as a valid Proof of Audit", ResponseCode::invalidAuditIdentification},
    {0x6E, 0x00, APDUErrors::classNotSupported, "classNotSupported", "APDU Error: APDUErrors.classNotSupported",
     ResponseCode::seCommunicationFailed},
    {0x69, 0x83, APDUErrors::authenticationBlocked, "authenticationBlocked",
     "APDU Error: APDUErrors.authenticationBlocked", ResponseCode::cardLocked},
};

// The first byte becomes the high one: 0x63 and 0xC2 give 0x63C2. Both are promoted to int before
// the shift, so no bit is lost ahead of the cast.
std::uint16_t wordOf(std::uint8_t sw1, std::uint8_t sw2)
{
    return static_cast<std::uint16_t>(sw1 << 8 | sw2);
}

} // namespace

TEST(StatusWordTableTest, EveryRefusalHasItsWordNameTextAndCode)
{
    // Asserted before the loop because the table's index is also used on apduErrorValues(). A
    // refusal added without a row here stops the test at this line.
    ASSERT_EQ(std::size(kTable), kApduErrorCount);
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        const auto& c = kTable[i];
        SCOPED_TRACE(c.name);
        // The refusal comes with one byte of data, so error() has to go by the status bytes even
        // when a response is not empty.
        const ApduResponse response({0x01}, c.sw1, c.sw2);
        EXPECT_EQ(apduErrorValues()[i], c.value) << "declaration order";
        EXPECT_EQ(apduErrorFromStatusWord(wordOf(c.sw1, c.sw2)), c.value);
        EXPECT_EQ(response.error(), c.value);
        EXPECT_EQ(apduErrorStatusWord(c.value), wordOf(c.sw1, c.sw2));
        EXPECT_EQ(apduErrorName(c.value), c.name);
        EXPECT_EQ(toString(c.value), std::string("APDUErrors.") + c.name);
        EXPECT_EQ(apduErrorText(c.value), c.text);
        EXPECT_EQ(apduErrorMessage(response), c.text);
        EXPECT_EQ(mapApduErrorToResponseCode(c.value), c.code);
    }
}

// Each word must give no value and exactly one warning, which prints it in decimal and in hex
// without padding: 0x6A82 is 27266, and zero appears as 0x0. 0x63C6 comes right after the last
// listed PIN word, 0x63C5, so it is unknown here although a number of tries can still be read from
// it.
TEST(StatusWordTableTest, WordsOutsideTheTableHaveNoValueAndFailTheCommunication)
{
    const struct {
        std::uint8_t sw1;
        std::uint8_t sw2;
        const char* warning;
        const char* message;
    } cases[] = {
        {0x6A, 0x82, "Unknown APDU error code: 27266 (0x6a82)", "APDU Error: Unknown"},
        {0x63, 0xC6, "Unknown APDU error code: 25542 (0x63c6)", "APDU Error: Unknown"},
        {0x63, 0x00, "Unknown APDU error code: 25344 (0x6300)", "APDU Error: Unknown"},
        {0x00, 0x00, "Unknown APDU error code: 0 (0x0)", "APDU Error: Unknown"},
        {0x61, 0x10, "Unknown APDU error code: 24848 (0x6110)", "APDU Error: Unknown"},
        // Success is not a refusal: asking for its value warns, its message is empty.
        {0x90, 0x00, "Unknown APDU error code: 36864 (0x9000)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        const ApduResponse response({}, c.sw1, c.sw2);
        {
            // The block ends this capture, and so restores the handler, before the next one starts
            // and empties the shared list.
            WarningCapture capture;
            EXPECT_EQ(apduErrorFromStatusWord(wordOf(c.sw1, c.sw2)), std::nullopt);
            EXPECT_EQ(capture.lines(), std::vector<std::string>{c.warning});
        }
        // Nothing is asserted on this capture. It keeps warnings from the calls below out of the
        // test output.
        WarningCapture quiet;
        EXPECT_EQ(apduErrorMessage(response), c.message);
        // The same code is expected for 0x9000 as for the unknown words, so this mapping alone
        // does not tell success from failure.
        EXPECT_EQ(mapApduErrorToResponseCode(response.error()), ResponseCode::seCommunicationFailed);
    }
}

// The count sits in the low four bits of words from 0x63C0 to 0x63CF, so 0x63C5 gives 5 and 0x63CF
// gives 15, well past the words that have a refusal value. The upper twelve bits must match
// exactly: 0x62C2 differs in its first byte and 0x6383 in the high half of its second. 0x6302 also
// reports a wrong PIN but carries no count, which is different from a count of zero.
TEST(StatusWordTableTest, PinTriesLeftComeFromAnyWordOfTheWrongPinPattern)
{
    const struct {
        std::uint16_t statusWord;
        std::optional<int> tries;
    } cases[] = {
        {0x63C0, 0},
        {0x63C2, 2},
        {0x63C5, 5},
        {0x63C6, 6},
        {0x63CF, 15},
        {0x6302, std::nullopt},
        {0x6310, std::nullopt},
        {0x9000, std::nullopt},
        {0x62C2, std::nullopt},
        {0x6383, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pinTriesLeftOf(c.statusWord), c.tries) << std::hex << c.statusWord;
}

// The exception is caught as std::exception, the way a general handler meets it, and its two other
// faces are recovered by dynamic_cast. what() gives the class and the qualified name, while the
// log code is the bare enumerator name.
TEST(APDUExceptionTest, CarriesTheValueAndIsFiledUnderItsName)
{
    const struct {
        APDUErrors value;
        const char* what;
        const char* logCode;
    } cases[] = {
        {APDUErrors::cardLocked, "APDUException: APDUErrors.cardLocked", "cardLocked"},
        {APDUErrors::wrongPINOneAttemptRemaining, "APDUException: APDUErrors.wrongPINOneAttemptRemaining",
         "wrongPINOneAttemptRemaining"},
        {APDUErrors::dataShallBe256BytesLong, "APDUException: APDUErrors.dataShallBe256BytesLong",
         "dataShallBe256BytesLong"},
    };
    for (const auto& c : cases) {
        try {
            throw APDUException(c.value);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.what);
            const auto* logged = dynamic_cast<const LoggedErrorCode*>(&e);
            // A failed pointer cast gives null, so the test has to stop here before the pointer is
            // used.
            ASSERT_NE(logged, nullptr) << c.logCode;
            EXPECT_EQ(logged->errorLogCode(), c.logCode);
            const auto* apdu = dynamic_cast<const APDUException*>(&e);
            ASSERT_NE(apdu, nullptr);
            EXPECT_EQ(apdu->error(), c.value);
        }
    }
}
