#pragma once

#include "async/Async.h"
#include "async/CommandLock.h"
#include "base/DateTime.h"
#include "base/ResponseCode.h"
#include "card/CardChannel.h"
#include "fiscal/Enums.h"
#include "secure_element/Apdu.h"
#include "secure_element/Records.h"
#include "secure_element/SignInvoice.h"
#include "secure_element/SignResult.h"
#include "taxcore_format/AuthToken.h"
#include "taxcore_format/TaxCoreRecords.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class NotificationService;
class SignResultDecodeError;

namespace secure_element_text {
inline constexpr const char* kSelectContext = "SecureElementService._selectSecureElementApplet";
inline constexpr const char* kReadContext = "SecureElementService.readSecureElement";
inline constexpr const char* kVerifyPinContext = "SecureElementService.verifyPin";
inline constexpr const char* kSignContext = "SecureElementService.signInvoice";
inline constexpr const char* kAmountStatusContext = "SecureElementService.getAmountStatus";
inline constexpr const char* kExportKeyContext = "SecureElementService.exportTaxCorePublicKey";
inline constexpr const char* kReadLastInvoiceContext = "SecureElementService.readLastInvoiceFromCard";
inline constexpr const char* kForwardCommandPrefix = "SecureElementService.forwardCommand(";
inline constexpr const char* kForwardCommandSuffix = ")";
inline constexpr const char* kPinAttemptsContext = "SecureElementService.getPinAttemptsRemaining";
inline constexpr const char* kFetchTokenContext = "SecureElementService.fetchToken";
inline constexpr const char* kV3TokenPath = "/api/v3/sdc/token";
inline constexpr const char* kV4TokenPath = "/api/v4/sdc/token";
inline constexpr const char* kTokenFetched = ") fetched successfully, expires at: ";

inline constexpr const char* kPinTriesPrefix = "PIN verification failed - ";
inline constexpr const char* kPinTriesSuffix = " attempt(s) remaining";
inline constexpr const char* kPinFailedPrefix = "PIN verification failed: ";
inline constexpr const char* kNoErrorValue = "null";
inline constexpr const char* kLastInvoiceNumberFailed = "Error reading last invoice number from card: ";

inline constexpr const char* kNoRecord = "No secure element has been read";
inline constexpr const char* kNoPin = "No PIN has been verified";
// The card signed but its answer could not be decoded; the raw answer goes to the error log.
inline constexpr const char* kUndecodableSignAnswer = "Signed invoice answer could not be decoded: ";
inline constexpr const char* kRawAnswerKey = "rawAnswerHex";
inline constexpr const char* kCauseKey = "cause";
} // namespace secure_element_text

// What the fiscal service does around a signature while the card is held, so that no other
// signing starts between what is written before the card signs and what is stored after.
// The steps run while the card is held; the two that write are tasks, so their files can be
// written away from the event loop while the card waits for them.
struct SigningSteps {
    // Right before the sign command goes to the card; a failure sends nothing and fails the call.
    std::function<Task<>()> beforeSign;
    // The card answered with a refusal: it has not signed.
    std::function<void()> notSigned;
    // Whether a last invoice read after a lost sign answer is the invoice just sent.
    std::function<bool(const SignResult& lastInvoice)> isThisInvoice;
    // Right after the card's answer (or the recovered one), before the amount status is
    // read; never fails.
    std::function<Task<>(const SignResult&)> afterSign;
};

// One signing turn: the card's signature and the amount status read right after it while
// the card is still held. A failed amount-status read leaves the signature standing: the
// status is then none and the failure's text says why.
struct SignedInvoice {
    SignResult signResult;
    std::optional<AmountStatus> amountStatus;
    std::string amountStatusFailure;
};

// The card's last invoice as this program knows it from its own operations. Not known
// until a read or a signing tells it; totalCounter none when the card has signed none.
struct KnownLastInvoice {
    bool known = false;
    std::optional<std::int32_t> totalCounter;
    bool operator==(const KnownLastInvoice&) const = default;
};

// The one place that speaks to the card's fiscal applet. Every public operation holds the
// card (one CardChannel operation) for its select, PIN verification and command, so no
// other operation's command lands between a verification and what it guards. Failures are
// reported through ErrorHandler with "APDU_ERROR"; refusals reach callers as SdcException.
// The verified PIN lives only in secureElement()->pin and is never written anywhere.
// It keeps what its operations tell of the card: the amount status in the card record and
// the last invoice (knownLastInvoice), so the status needs no card exchange. Both are
// forgotten when the card is read anew, disposed, or the card generation moves.
// Main event loop only; hold it in a shared_ptr.
class SecureElementService final : public std::enable_shared_from_this<SecureElementService> {
public:
    using NotificationProvider = std::function<std::shared_ptr<NotificationService>()>;
    using LastLimitResetProvider = std::function<std::optional<DateTime>()>;
    using GenerationProvider = std::function<std::uint64_t()>;

    // The clock must outlive the service. Either provider may be empty or give nothing.
    SecureElementService(std::shared_ptr<CardChannel> channel, NotificationProvider notifications,
                         LastLimitResetProvider lastLimitReset, const Clock& clock);
    SecureElementService(const SecureElementService&) = delete;
    SecureElementService& operator=(const SecureElementService&) = delete;

    // Reads API version, applet version, amount status and certificate into a new record
    // without PIN, which replaces secureElement(). UnsupportedSecureElementException for an
    // applet API below 1 or an unreadable one; SdcException otherwise.
    Task<std::shared_ptr<SecureElementInfo>> readSecureElement();
    // pinOK, or the code of the refusal or failure. Never fails. While the last invoice is
    // not known, a verified PIN is followed by its read in the same operation.
    Task<ResponseCode> verifyPin(std::string pin);
    // Verifies the held PIN and signs; one more attempt when the card asks for the PIN again.
    // When the sign command fails in transport, the card's last invoice is read once in the
    // same operation: if the steps know it as this invoice, it is the answer. Once signed,
    // the amount status is read in the same operation.
    Task<SignedInvoice> signInvoice(SignInvoiceRequest request, SigningSteps steps = {});
    Task<AmountStatus> getAmountStatus();
    // The audit request payload.
    Task<Bytes> startAudit();
    // The card's answer to the 256-byte proof of audit; the known sum is then 0.
    Task<Bytes> endAudit(Bytes proofOfAudit);
    // One result per command, in their order; the directives run one after the other.
    Task<std::vector<CommandResult>> forwardCommands(std::vector<TaxCoreCommand> commands);
    // Never fails: a refusal or failure gives success false.
    Task<CommandResult> forwardCommand(TaxCoreCommand command);
    Task<RsaPublicKey> exportTaxCorePublicKey();
    // A TaxCore access token from base + "/api/v3/sdc/token" (v4: "/api/v4/sdc/token"),
    // fetched over the card's mutual TLS through the channel's token road. A failure is
    // reported ("TAXCORE_ERROR") and raised as the SdcException it was, else networkError.
    Task<AuthToken> fetchToken(std::string base, std::string pin, PosProtocol version = PosProtocol::v3);
    Task<SignResult> readLastInvoiceFromCard();
    // The last invoice for recovery: none only when the card answers that it has signed
    // none yet (6A 88); SignResultDecodeError for an undecodable answer; any other refusal
    // and every other failure (transport, PIN) propagate as SdcException, and what is
    // known of the last invoice stays as it was.
    Task<std::optional<SignResult>> readLastInvoiceIfAny();
    // As readLastInvoiceIfAny; reads nothing and answers false when callerGone says so
    // once the card is held.
    Task<bool> readLastInvoiceUnlessGone(const std::function<bool()>& callerGone);
    // Tries left, or none (query unsupported, unknown, or any failure). Never fails.
    Task<std::optional<int>> getPinAttemptsRemaining();
    // uid + "-" + uid + "-" + the last invoice's total counter; none without a verified PIN
    // or uid, when the card has signed none, and on any failure. Never fails. Answers from
    // knownLastInvoice without a card exchange; only while nothing is known is the card
    // read, once for all the callers waiting at that moment. A caller that has stopped
    // waiting (callerGone) by the time it holds the card reads nothing: the next one does.
    Task<std::optional<std::string>> getLastInvoiceNumber(std::optional<std::string> uid,
                                                          std::function<bool()> callerGone = {});
    KnownLastInvoice knownLastInvoice() const;
    // A verified PIN is held (what getLastInvoiceNumber needs to answer).
    bool holdsVerifiedPin() const;
    void dispose();
    // The card record goes, and with it the PIN; the unsupported-card flag stays.
    void forgetCard();

    // The card events' generation (CardReaderService::generation): knowledge learnt under
    // another generation is not known. Empty: one generation.
    void setCardGeneration(GenerationProvider generation) { m_generation = std::move(generation); }

    // The card as last read; shared with the environment context.
    std::shared_ptr<SecureElementInfo> secureElement() const { return m_secureElement; }
    void setSecureElement(std::shared_ptr<SecureElementInfo> record) { m_secureElement = std::move(record); }
    bool unsupportedCard() const { return m_unsupportedCard; }

private:
    using Operation = CardChannel::Operation;

    Task<std::unique_ptr<Operation>> begin();
    Task<ApduResponse> send(Operation& op, Bytes command);
    Task<> selectApplet(Operation& op);
    Task<> selectBody(Operation& op);
    Task<std::shared_ptr<SecureElementInfo>> readOn(Operation& op);
    Task<std::shared_ptr<SecureElementInfo>> readBody(Operation& op);
    Task<ResponseCode> verifyPinOn(Operation& op, std::string pin);
    Task<ApduResponse> sendVerify(Operation& op, const std::shared_ptr<SecureElementInfo>& record,
                                  const std::string& pin);
    ResponseCode verifyFailed(const ApduResponse& answer, const std::shared_ptr<SecureElementInfo>& record);
    Task<> requireVerified(Operation& op, const std::string& pin);
    Task<SignResult> signOn(Operation& op, const SignInvoiceRequest& request, const SigningSteps& steps);
    Task<SignedInvoice> signAndReadAmountOn(Operation& op, const SignInvoiceRequest& request,
                                            const SigningSteps& steps);
    Task<std::optional<SignResult>> recoverLostAnswer(Operation& op, const SigningSteps& steps);
    Task<std::optional<SignResult>> lastInvoiceIfAnyOn(Operation& op);
    Task<AmountStatus> amountStatusOn(Operation& op);
    Task<AmountStatus> readAmountStatusOn(Operation& op);
    Task<> learnLastInvoiceOn(Operation& op);
    Task<Bytes> auditOn(Operation& op, Bytes command);
    Task<RsaPublicKey> exportKeyOn(Operation& op);
    Task<SignResult> readLastInvoiceOn(Operation& op);
    Task<std::optional<int>> pinAttemptsOn(Operation& op);
    Task<> logUndecodableAnswer(std::string cause, std::string rawAnswerHex);

    std::string heldPin(bool pinCodeRequiredWhenMissing) const;
    void notifyPinState(bool readyToSign, const std::shared_ptr<SecureElementInfo>& record) const;
    std::optional<DateTime> lastLimitResetTime() const;
    std::uint64_t generation() const;
    void learnLastInvoice(std::optional<std::int32_t> totalCounter);
    void forgetLastInvoice() { m_lastInvoice.reset(); }

    std::shared_ptr<CardChannel> m_channel;
    NotificationProvider m_notifications;
    LastLimitResetProvider m_lastLimitReset;
    const Clock& m_clock;
    ApduCommandBuilder m_commandBuilder;
    std::shared_ptr<SecureElementInfo> m_secureElement;
    bool m_unsupportedCard = false;
    GenerationProvider m_generation;
    struct LearntLastInvoice {
        std::uint64_t generation = 0;
        std::optional<std::int32_t> totalCounter;
    };
    std::optional<LearntLastInvoice> m_lastInvoice;
    // Status reads while nothing is known: one at a time, and one that waited takes the
    // outcome of the read it waited for.
    CommandLock m_lastInvoiceRead;
    std::uint64_t m_lastInvoiceReads = 0;
};

} // namespace orvane
