/*
 * Runs the program's work on the smart card: reading its record, verifying the PIN, signing
 * invoices, audits, directives, and fetching tokens. A card task begins an operation on the
 * channel and sends its commands within it, usually through a method ending in On that takes the
 * operation. Those that need a PIN take it from the record in m_secureElement, so a read and then
 * a successful verification have to come first. Beside the record, the service keeps what it knows
 * of the card's last invoice, marked with the generation it was learnt in; signatures and reads
 * set it, and doubt clears it. Failures go to the error handler and usually reach the caller as an
 * SdcException or a response code.
 */
#include "card/SecureElementService.h"

#include "base/Errors.h"
#include "secure_element/Certificate.h"
#include "secure_element/PinEncoding.h"
#include "secure_element/StatusWords.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/NotificationService.h"

#include <QDebug>
#include <QString>

#include <stdexcept>

namespace orvane {
namespace {

using namespace secure_element_text;

constexpr std::size_t kApiVersionMinLength = 12;
// The answer to a sign command on which signOn verifies the PIN again and repeats the command
// once.
constexpr std::uint16_t kPinRequiredWord = 0x6301;

void consoleError(const std::string& line)
{
    qCritical().noquote() << QString::fromStdString(line);
}

// Rethrowing is how the type behind an exception_ptr is found, so the pointer must not be null.
// Whatever is not an SdcException counts as a communication failure.
ResponseCode codeOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SdcException& e) {
        return e.code();
    } catch (...) {
        return ResponseCode::seCommunicationFailed;
    }
}

// Reports the failure, then lets an SdcException (and, where allowed, an unsupported card)
// through and turns anything else into seCommunicationFailed.
[[noreturn]] void failByCommonRule(std::exception_ptr error, const char* context, bool passUnsupported = false)
{
    // The report comes first because each path below leaves by throwing. That this never returns
    // is also what lets coroutines end in a catch block without a co_return.
    ErrorHandler::handle(error, category::kApdu, context);
    try {
        std::rethrow_exception(error);
    } catch (const SdcException&) {
        throw;
    } catch (const UnsupportedSecureElementException&) {
        if (passUnsupported)
            throw;
        throw SdcException(ResponseCode::seCommunicationFailed);
    } catch (...) {
        throw SdcException(ResponseCode::seCommunicationFailed);
    }
}

[[noreturn]] void refuse(const ApduResponse& answer)
{
    throw SdcException(mapApduErrorToResponseCode(answer.error()));
}

// A read refused: the card error where the word has one, which the read then reports.
[[noreturn]] void readRefused(const ApduResponse& answer)
{
    if (const auto error = answer.error())
        throw APDUException(*error);
    throw std::runtime_error(apduErrorMessage(answer));
}

// Takes the first four bytes, highest first: 00 00 01 02 gives 258. The caller must have checked
// the length. The casts keep a first byte of 0x80 or more from being shifted into the sign bit of
// an int.
std::uint32_t bigEndian32(const Bytes& data)
{
    return std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 | std::uint32_t(data[2]) << 8 | data[3];
}

// The card's answer to the last-invoice query that it has signed no invoice yet.
bool signedNoneYet(const ApduResponse& answer)
{
    return answer.statusWord() == kStatusNoInvoiceSigned;
}

// An empty PIN counts as none, as does a missing record.
bool holdsPin(const std::shared_ptr<SecureElementInfo>& record)
{
    return record && record->pin && !record->pin->empty();
}

} // namespace

SecureElementService::SecureElementService(std::shared_ptr<CardChannel> channel, NotificationProvider notifications,
                                           LastLimitResetProvider lastLimitReset, const Clock& clock)
    : m_channel(std::move(channel))
    , m_notifications(std::move(notifications))
    , m_lastLimitReset(std::move(lastLimitReset))
    , m_clock(clock)
{
}

Task<std::unique_ptr<CardChannel::Operation>> SecureElementService::begin()
{
    co_return co_await m_channel->beginOperation();
}

Task<ApduResponse> SecureElementService::send(Operation& op, Bytes command)
{
    co_return co_await op.transmit(std::move(command));
}

// ---- select and read ------------------------------------------------------------------

Task<> SecureElementService::selectApplet(Operation& op)
{
    try {
        // Whatever fails inside, what leaves this method is an SdcException, already reported
        // under the select's own context.
        co_await selectBody(op);
    } catch (...) {
        failByCommonRule(std::current_exception(), kSelectContext);
    }
}

Task<> SecureElementService::selectBody(Operation& op)
{
    const ApduResponse answer = co_await send(op, m_commandBuilder.buildSelectAppletApdu());
    if (!answer.isSuccess())
        refuse(answer);
}

Task<std::shared_ptr<SecureElementInfo>> SecureElementService::readSecureElement()
{
    // Keeps the service alive while the coroutine is suspended. If no shared_ptr owns the service,
    // the lock gives null and the work goes on, where shared_from_this would throw.
    const auto self = weak_from_this().lock();
    std::unique_ptr<Operation> op;
    try {
        op = co_await begin();
    } catch (...) {
        failByCommonRule(std::current_exception(), kReadContext);
    }
    // Outside the try block because readOn reports its own failures; inside it they would be
    // reported a second time here.
    co_return co_await readOn(*op);
}

Task<std::shared_ptr<SecureElementInfo>> SecureElementService::readOn(Operation& op)
{
    try {
        co_return co_await readBody(op);
    } catch (...) {
        // The one caller that lets an unsupported card through under its own type, so that it can
        // be told from a failure to communicate.
        failByCommonRule(std::current_exception(), kReadContext, true);
    }
}

Task<std::shared_ptr<SecureElementInfo>> SecureElementService::readBody(Operation& op)
{
    // A new read may be of another card, or of this one after it was used elsewhere.
    forgetLastInvoice();
    co_await selectApplet(op);
    // Cleared only after a successful select: when the select fails, the flag keeps what the last
    // read found.
    m_unsupportedCard = false;
    const ApduResponse api = co_await send(op, m_commandBuilder.buildGetApiVersionApdu());
    if (!api.isSuccess())
        readRefused(api);
    // The length is tested first because bigEndian32 reads four bytes unchecked. Twelve bytes that
    // start with 00 00 00 01 pass; the same length starting with 00 00 00 00 is an unsupported
    // card.
    if (api.data().size() < kApiVersionMinLength || bigEndian32(api.data()) < 1) {
        m_unsupportedCard = true;
        throw UnsupportedSecureElementException(api.data());
    }
    const ApduResponse version = co_await send(op, m_commandBuilder.buildGetSeVersionApdu());
    const ApduResponse amount = co_await send(op, m_commandBuilder.buildAmountStatusApdu());
    const ApduResponse certificate = co_await send(op, m_commandBuilder.buildReadCertificateApdu());
    // All three answers are in before the first is checked. If several were refused, the first in
    // this order is the one reported.
    for (const ApduResponse* answer : {&version, &amount, &certificate})
        if (!answer->isSuccess())
            readRefused(*answer);
    auto record = std::make_shared<SecureElementInfo>(
        secureElementInfoFromCard(amount.data(), certificate.data(), version.data()));
    record->amountStatus.lastLimitResetTime = lastLimitResetTime();
    // Replaced only when every answer has been read and decoded, so a failed read leaves the
    // earlier record in place. A PIN held in the old record is not carried over here: it has to be
    // verified again.
    m_secureElement = record;
    co_return record;
}

// ---- PIN --------------------------------------------------------------------------------

Task<ResponseCode> SecureElementService::verifyPin(std::string pin)
{
    const auto self = weak_from_this().lock();
    std::unique_ptr<Operation> op;
    try {
        op = co_await begin();
    } catch (...) {
        const auto error = std::current_exception();
        ErrorHandler::handle(error, category::kApdu, kVerifyPinContext);
        // A failure is returned as a code, not thrown, here as in verifyPinOn.
        co_return codeOf(error);
    }
    auto verifying = verifyPinOn(*op, std::move(pin));
    const ResponseCode code = co_await verifying;
    // The card is selected and verified at this point, so its last invoice can be read in the same
    // operation without another verification. The result does not change the code returned.
    if (code == ResponseCode::pinOK && !knownLastInvoice().known) {
        auto learning = learnLastInvoiceOn(*op);
        co_await learning;
    }
    co_return code;
}

Task<ResponseCode> SecureElementService::verifyPinOn(Operation& op, std::string pin)
{
    std::shared_ptr<SecureElementInfo> record;
    std::optional<ApduResponse> answer;
    std::exception_ptr failure;
    try {
        co_await selectApplet(op);
        // Taken after the select and held through the awaits: the PIN is encoded for this record
        // and stored in this record, even if m_secureElement is replaced or reset meanwhile.
        record = m_secureElement;
        answer = co_await sendVerify(op, record, pin);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ErrorHandler::handle(failure, category::kApdu, kVerifyPinContext);
        co_return codeOf(failure);
    }
    if (!answer->isSuccess())
        co_return verifyFailed(*answer, record);
    // The record is not null here, because sendVerify throws without one. The PIN is stored only
    // after the card has accepted it; a refused one leaves an earlier PIN untouched.
    record->pin = pin;
    notifyPinState(true, record);
    co_return ResponseCode::pinOK;
}

Task<ApduResponse> SecureElementService::sendVerify(Operation& op, const std::shared_ptr<SecureElementInfo>& record,
                                                    const std::string& pin)
{
    // The PIN's bytes are made with the help of the card's record, so a read must have come
    // before. Without one, verifyPinOn turns this error into seCommunicationFailed.
    if (!record)
        throw std::runtime_error(kNoRecord);
    const Bytes pinBytes = pinToBytes(*record, pin);
    co_return co_await send(op, m_commandBuilder.buildVerifyPinApdu(pinBytes));
}

// The report carries the tries text or the card error's name, never the PIN.
ResponseCode SecureElementService::verifyFailed(const ApduResponse& answer,
                                                const std::shared_ptr<SecureElementInfo>& record)
{
    notifyPinState(false, record);
    const auto error = answer.error();
    const ResponseCode code = mapApduErrorToResponseCode(error);
    std::string text;
    // The number of tries left takes precedence over the name of the error; a word that gives
    // neither is reported with kNoErrorValue.
    if (const auto tries = pinTriesLeftOf(answer.statusWord()))
        text = kPinTriesPrefix + std::to_string(*tries) + kPinTriesSuffix;
    else
        text = kPinFailedPrefix + (error ? toString(*error) : std::string(kNoErrorValue));
    text += " (" + response_code::codeText(code) + ")";
    ErrorHandler::handle(std::string_view(text), category::kApdu, kVerifyPinContext);
    return code;
}

Task<> SecureElementService::requireVerified(Operation& op, const std::string& pin)
{
    // The verification selects the applet first, so callers need no select of their own. It has
    // also reported any failure, and the code is only turned into an exception here.
    const ResponseCode code = co_await verifyPinOn(op, pin);
    if (code != ResponseCode::pinOK)
        throw SdcException(code);
}

void SecureElementService::notifyPinState(bool readyToSign, const std::shared_ptr<SecureElementInfo>& record) const
{
    // An unset provider and a provider that returns null both mean that nobody is told.
    const auto notifications = m_notifications ? m_notifications() : nullptr;
    if (!notifications)
        return;
    CardStatus status;
    // The two flags can differ: after a wrong PIN, with an earlier accepted one still in the
    // record, pinEntered is true and readyToSign is false.
    status.pinEntered = holdsPin(record);
    status.readyToSign = readyToSign;
    notifications->updateCardStatus(status);
}

std::string SecureElementService::heldPin(bool pinCodeRequiredWhenMissing) const
{
    // Returned as a copy, since the record may be replaced or reset while the caller awaits the
    // card.
    if (holdsPin(m_secureElement))
        return *m_secureElement->pin;
    if (pinCodeRequiredWhenMissing)
        throw SdcException(ResponseCode::pinCodeRequired);
    // This is no SdcException, so a caller that uses the common rule reports it and fails with
    // seCommunicationFailed instead of pinCodeRequired.
    throw std::runtime_error(m_secureElement ? kNoPin : kNoRecord);
}

std::optional<DateTime> SecureElementService::lastLimitResetTime() const
{
    return m_lastLimitReset ? m_lastLimitReset() : std::nullopt;
}

// ---- what the operations tell of the card -----------------------------------------------

std::uint64_t SecureElementService::generation() const
{
    // Without a provider the generation stays 0, and what was learnt lasts until it is forgotten
    // or replaced.
    return m_generation ? m_generation() : 0;
}

void SecureElementService::learnLastInvoice(std::optional<std::int32_t> totalCounter)
{
    // An empty counter is knowledge too: the card has signed no invoice. Not knowing is an empty
    // m_lastInvoice.
    m_lastInvoice = LearntLastInvoice{generation(), totalCounter};
}

bool SecureElementService::holdsVerifiedPin() const
{
    return holdsPin(m_secureElement);
}

KnownLastInvoice SecureElementService::knownLastInvoice() const
{
    // What was learnt in another generation no longer counts: learnt in 3 and asked in 4, it is
    // unknown.
    if (!m_lastInvoice || m_lastInvoice->generation != generation())
        return {};
    return {true, m_lastInvoice->totalCounter};
}

// ---- signing ----------------------------------------------------------------------------

Task<SignedInvoice> SecureElementService::signInvoice(SignInvoiceRequest request, SigningSteps steps)
{
    const auto self = weak_from_this().lock();
    try {
        auto op = co_await begin();
        // The request and the steps are passed on by reference. They are parameters of this
        // coroutine, so they live in its frame until the signing has ended.
        auto signing = signAndReadAmountOn(*op, request, steps);
        co_return co_await signing;
    } catch (...) {
        failByCommonRule(std::current_exception(), kSignContext);
    }
}

// One card turn per invoice: the amount status follows the signature under the same
// select and verification, after the steps have stored what was signed.
Task<SignedInvoice> SecureElementService::signAndReadAmountOn(Operation& op, const SignInvoiceRequest& request,
                                                              const SigningSteps& steps)
{
    SignedInvoice signedInvoice;
    auto signing = signOn(op, request, steps);
    signedInvoice.signResult = co_await signing;
    // From here on the invoice is signed and stored, so a failed amount read must not fail the
    // call: it is reported and its code goes into the result. A failure to sign has left this
    // method above.
    std::exception_ptr failure;
    try {
        auto reading = readAmountStatusOn(op);
        signedInvoice.amountStatus = co_await reading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ErrorHandler::handle(failure, category::kApdu, kAmountStatusContext);
        signedInvoice.amountStatusFailure = response_code::codeText(codeOf(failure));
    }
    co_return signedInvoice;
}

Task<SignResult> SecureElementService::signOn(Operation& op, const SignInvoiceRequest& request,
                                              const SigningSteps& steps)
{
    // Two rounds at most. Only kPinRequiredWord on attempt 0 leads to a second one, which takes
    // the held PIN, verifies and prepares afresh; every other outcome returns or throws.
    for (int attempt = 0;; ++attempt) {
        const std::string pin = heldPin(true);
        co_await requireVerified(op, pin);
        // Encoded before the preparing step, so that a request that cannot be encoded leaves
        // nothing prepared.
        const Bytes payload = request.encode();
        // Awaited to its end before the command goes out; if it throws, nothing is sent. It runs
        // again in a second round, so it must bear being called twice for one invoice.
        if (steps.beforeSign) {
            auto preparing = steps.beforeSign();
            co_await preparing;
        }
        std::optional<ApduResponse> answer;
        // Kept for use after the handler, because the recovery awaits the card and co_await is not
        // allowed inside a catch block.
        std::exception_ptr lost;
        try {
            answer = co_await send(op, m_commandBuilder.buildSignInvoiceApdu(payload));
        } catch (...) {
            lost = std::current_exception();
        }
        if (lost) {
            // The card may have signed and counted before its answer was lost: its last
            // invoice is known again only from the read below.
            forgetLastInvoice();
            auto recovering = recoverLostAnswer(op, steps);
            const std::optional<SignResult> recovered = co_await recovering;
            // The first error is the one the caller gets. The notSigned step is not called, since
            // it remains open whether the card signed.
            if (!recovered)
                std::rethrow_exception(lost);
            // The last invoice was decoded with revision 0 and no tax categories, so both are
            // filled in from the request before the result is stored.
            SignResult result = *recovered;
            result.taxItems = request.taxCategories;
            result.taxGroupRevision = request.taxGroupRevision;
            if (steps.afterSign) {
                auto storing = steps.afterSign(result);
                co_await storing;
            }
            co_return result;
        }
        if (answer->isSuccess()) {
            // The decode error is copied into locals because the logging below has to be awaited
            // outside the handler.
            std::optional<SignResult> result;
            std::string cause;
            std::string rawHex;
            try {
                result = SignResult::fromCardResponse(request.taxGroupRevision, answer->data(), request.taxCategories);
            } catch (const SignResultDecodeError& e) {
                cause = e.what();
                rawHex = e.rawAnswerHex();
            }
            if (result) {
                // Learnt before the storing step, so the counter stays known even when that step
                // throws.
                learnLastInvoice(result->totalCounter);
                if (steps.afterSign) {
                    auto storing = steps.afterSign(*result);
                    co_await storing;
                }
                co_return std::move(*result);
            }
            // The card has signed and counted: keep its answer for recovery, never sign again.
            forgetLastInvoice();
            co_await logUndecodableAnswer(cause, rawHex);
            throw SignResultDecodeError(cause, answer->data());
        }
        if (answer->statusWord() == kPinRequiredWord && attempt == 0)
            continue;
        // Reached only with a status word that refuses the command, kPinRequiredWord in the second
        // round included. A lost or undecodable answer never gets here, so whatever was prepared
        // before signing is kept in those cases.
        if (steps.notSigned)
            steps.notSigned();
        refuse(*answer);
    }
}

Task<std::optional<SignResult>> SecureElementService::recoverLostAnswer(Operation& op, const SigningSteps& steps)
{
    // Without this test the card's last invoice cannot be matched to the request, so it is not
    // read at all.
    if (!steps.isThisInvoice)
        co_return std::nullopt;
    try {
        auto reading = lastInvoiceIfAnyOn(op);
        const std::optional<SignResult> last = co_await reading;
        // If the card lost the command before signing, its last invoice is an earlier one: the
        // test says no, and the result is empty, as it is when the card has signed none.
        if (last && steps.isThisInvoice(*last))
            co_return last;
    } catch (...) {
        // Still unknown: the caller keeps what it wrote before signing for a later look.
        ErrorHandler::handle(std::current_exception(), category::kApdu, kReadLastInvoiceContext);
    }
    co_return std::nullopt;
}

Task<> SecureElementService::logUndecodableAnswer(std::string cause, std::string rawAnswerHex)
{
    // The hex is part of the message so that two such answers are never folded into one entry.
    const std::string message = kUndecodableSignAnswer + cause + "; " + kRawAnswerKey + ": " + rawAnswerHex;
    // No failure leaves this block: the caller throws the decode error next, and trouble with the
    // log must not take its place. The console gets the message instead.
    try {
        auto& registry = ServiceRegistry::instance();
        if (!registry.isRegistered<ErrorLogService>()) {
            consoleError(message);
            co_return;
        }
        const auto log = co_await registry.getAsync<ErrorLogService>();
        Json metadata = Json::object();
        metadata[kCauseKey] = cause;
        metadata[kRawAnswerKey] = rawAnswerHex;
        ErrorLogDetails details = ErrorLogDetails()
                                      .withErrorCode(response_code::codeText(ResponseCode::seCommunicationFailed))
                                      .withMetadata(std::move(metadata))
                                      .withResponsePayload(rawAnswerHex);
        co_await log->logError(std::string(category::kApdu), message, std::move(details));
    } catch (...) {
        consoleError(message);
    }
}

// ---- amount status, audit, key, last invoice -------------------------------------------

Task<AmountStatus> SecureElementService::getAmountStatus()
{
    const auto self = weak_from_this().lock();
    try {
        auto op = co_await begin();
        co_return co_await amountStatusOn(*op);
    } catch (...) {
        failByCommonRule(std::current_exception(), kAmountStatusContext);
    }
}

Task<AmountStatus> SecureElementService::amountStatusOn(Operation& op)
{
    // With no PIN held this throws a plain runtime_error, which getAmountStatus turns into
    // seCommunicationFailed; signing and the audit ask for pinCodeRequired instead.
    const std::string pin = heldPin(false);
    co_await requireVerified(op, pin);
    auto reading = readAmountStatusOn(op);
    co_return co_await reading;
}

// The command alone, in an operation that has selected and verified.
Task<AmountStatus> SecureElementService::readAmountStatusOn(Operation& op)
{
    const ApduResponse answer = co_await send(op, m_commandBuilder.buildAmountStatusApdu());
    if (!answer.isSuccess())
        refuse(answer);
    logApduHex(answer.data());
    AmountStatus status = AmountStatus::parse(answer.data());
    status.lastLimitResetTime = lastLimitResetTime();
    // Done after the parse, so an answer that does not parse leaves the old amounts. The record is
    // changed in place, and whoever shares it sees the new ones.
    if (m_secureElement)
        m_secureElement->amountStatus = status;
    co_return status;
}

Task<Bytes> SecureElementService::startAudit()
{
    const auto self = weak_from_this().lock();
    // Outside any try block: a failure to begin reaches the caller as it was thrown, without a
    // report from here.
    auto op = co_await begin();
    co_return co_await auditOn(*op, m_commandBuilder.buildStartAuditApdu());
}

Task<Bytes> SecureElementService::endAudit(Bytes proofOfAudit)
{
    const auto self = weak_from_this().lock();
    // Built before the operation begins, so that a proof that makes the builder throw takes no
    // turn on the card.
    Bytes command = m_commandBuilder.buildEndAuditApdu(proofOfAudit);
    auto op = co_await begin();
    auto ending = auditOn(*op, std::move(command));
    Bytes answer = co_await ending;
    // The card took the proof: its sum starts again from 0, its limit stays.
    if (m_secureElement)
        m_secureElement->amountStatus.sum = 0;
    co_return answer;
}

// No report of its own: the select and the verification have reported already.
Task<Bytes> SecureElementService::auditOn(Operation& op, Bytes command)
{
    const std::string pin = heldPin(true);
    co_await requireVerified(op, pin);
    const ApduResponse answer = co_await send(op, std::move(command));
    if (!answer.isSuccess())
        refuse(answer);
    co_return Bytes(answer.data());
}

Task<AuthToken> SecureElementService::fetchToken(std::string base, std::string pin, PosProtocol version)
{
    // Throws when no shared_ptr owns the service, unlike the weak lock used in the card
    // operations.
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        const std::string url = base + (version == PosProtocol::v4 ? kV4TokenPath : kV3TokenPath);
        auto channel = m_channel;
        // The channel does the whole exchange with the PIN given by the caller: no operation is
        // begun here and the held PIN is not used. The local copy of the channel pointer keeps it
        // alive until the answer is in.
        auto fetching = channel->fetchToken(std::move(pin), url);
        const std::string body = co_await fetching;
        AuthToken token = AuthToken::fromJson(json::parse(body));
        qInfo().noquote() << QString::fromStdString("Token (" + std::string(version == PosProtocol::v4 ? "v4" : "v3")
                                                    + kTokenFetched + token.expiresAt);
        co_return token;
    } catch (...) {
        failure = std::current_exception();
    }
    ErrorHandler::handle(failure, category::kTaxCore, kFetchTokenContext);
    // A body that is not valid JSON or holds no usable token also ends as networkError, as
    // anything but an SdcException does.
    try {
        std::rethrow_exception(failure);
    } catch (const SdcException&) {
        throw;
    } catch (...) {
        throw SdcException(ResponseCode::networkError);
    }
}

Task<RsaPublicKey> SecureElementService::exportTaxCorePublicKey()
{
    const auto self = weak_from_this().lock();
    try {
        auto op = co_await begin();
        co_return co_await exportKeyOn(*op);
    } catch (...) {
        failByCommonRule(std::current_exception(), kExportKeyContext);
    }
}

Task<RsaPublicKey> SecureElementService::exportKeyOn(Operation& op)
{
    // A select is enough here; the key is asked for without verifying a PIN.
    co_await selectApplet(op);
    const ApduResponse answer = co_await send(op, m_commandBuilder.buildExportTaxCorePublicKeyApdu());
    if (answer.isSuccess())
        co_return rsaPublicKeyFromBytes(answer.data());
    // Reported here with the text of the card's answer, which the response code thrown next no
    // longer carries.
    ErrorHandler::handle(std::string_view(apduErrorMessage(answer)), category::kApdu, kExportKeyContext);
    refuse(answer);
}

Task<SignResult> SecureElementService::readLastInvoiceFromCard()
{
    const auto self = weak_from_this().lock();
    try {
        auto op = co_await begin();
        co_return co_await readLastInvoiceOn(*op);
    } catch (...) {
        failByCommonRule(std::current_exception(), kReadLastInvoiceContext);
    }
}

Task<SignResult> SecureElementService::readLastInvoiceOn(Operation& op)
{
    const std::string pin = heldPin(true);
    co_await requireVerified(op, pin);
    const ApduResponse answer = co_await send(op, m_commandBuilder.buildReadLastInvoiceApdu());
    if (!answer.isSuccess()) {
        // A card that has signed nothing is a failure for this caller, unlike in
        // lastInvoiceIfAnyOn, but the fact itself is still learnt before the refusal is thrown.
        if (signedNoneYet(answer))
            learnLastInvoice(std::nullopt);
        refuse(answer);
    }
    forgetLastInvoice(); // until the answer decodes
    // The revision 0 and the empty tax categories stand in for what only a sign request could
    // supply.
    SignResult last = SignResult::fromCardResponse(0, answer.data(), {});
    learnLastInvoice(last.totalCounter);
    co_return last;
}

Task<std::optional<SignResult>> SecureElementService::readLastInvoiceIfAny()
{
    const auto self = weak_from_this().lock();
    try {
        auto op = co_await begin();
        co_return co_await lastInvoiceIfAnyOn(*op);
    } catch (const SignResultDecodeError&) {
        // An answer that does not decode passes with its own type and no report, so the caller can
        // tell it from a refused or failed read.
        throw;
    } catch (...) {
        failByCommonRule(std::current_exception(), kReadLastInvoiceContext);
    }
}

Task<bool> SecureElementService::readLastInvoiceUnlessGone(const std::function<bool()>& callerGone)
{
    const auto self = weak_from_this().lock();
    try {
        auto op = co_await begin();
        // Asked only once the operation has begun, because the caller may have gone while this
        // waited for its turn. False means that nothing was sent; an empty function counts as a
        // caller still there.
        if (callerGone && callerGone())
            co_return false;
        // The value is dropped on purpose: the read has learnt the counter, and callers take it
        // from knownLastInvoice.
        co_await lastInvoiceIfAnyOn(*op);
        co_return true;
    } catch (const SignResultDecodeError&) {
        throw;
    } catch (...) {
        failByCommonRule(std::current_exception(), kReadLastInvoiceContext);
    }
}

Task<std::optional<SignResult>> SecureElementService::lastInvoiceIfAnyOn(Operation& op)
{
    const std::string pin = heldPin(true);
    co_await requireVerified(op, pin);
    const ApduResponse answer = co_await send(op, m_commandBuilder.buildReadLastInvoiceApdu());
    if (!answer.isSuccess()) {
        // Only the card's own word that it has signed none means none: any other refusal
        // (applet not selected, PIN state, ...) says nothing of what it has signed.
        if (!signedNoneYet(answer))
            refuse(answer);
        learnLastInvoice(std::nullopt);
        co_return std::nullopt;
    }
    forgetLastInvoice(); // until the answer decodes
    SignResult last = SignResult::fromCardResponse(0, answer.data(), {});
    learnLastInvoice(last.totalCounter);
    co_return last;
}

// After a verification in this operation. Never fails: what cannot be read stays unknown.
Task<> SecureElementService::learnLastInvoiceOn(Operation& op)
{
    std::exception_ptr failure;
    try {
        // Sent without a select or verification of its own, so it relies on the caller having just
        // done both in this operation.
        const ApduResponse answer = co_await send(op, m_commandBuilder.buildReadLastInvoiceApdu());
        if (!answer.isSuccess()) {
            if (!signedNoneYet(answer))
                refuse(answer);
            learnLastInvoice(std::nullopt);
            co_return;
        }
        learnLastInvoice(SignResult::fromCardResponse(0, answer.data(), {}).totalCounter);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Goes to the console only, not to the error handler, since the verification itself has
    // succeeded.
    consoleError(kLastInvoiceNumberFailed + errorText(failure));
}

Task<std::optional<std::string>> SecureElementService::getLastInvoiceNumber(std::optional<std::string> uid,
                                                                            std::function<bool()> callerGone)
{
    const auto self = weak_from_this().lock();
    if (!holdsPin(m_secureElement) || !uid || uid->empty())
        co_return std::nullopt;
    if (!knownLastInvoice().known) {
        // Noted before the wait for the lock. If two callers both note 4 and the first one's read
        // raises the count to 5, the second sees the change and does not read again, even if that
        // read failed.
        const std::uint64_t readsBefore = m_lastInvoiceReads;
        auto acquiring = m_lastInvoiceRead.acquire();
        const CommandLock::Guard guard = co_await acquiring;
        // A caller that waited takes what the read before it found, or failed to find.
        if (m_lastInvoiceReads == readsBefore && !knownLastInvoice().known) {
            std::exception_ptr failure;
            bool read = true;
            try {
                auto reading = readLastInvoiceUnlessGone(callerGone);
                read = co_await reading;
            } catch (...) {
                failure = std::current_exception();
            }
            // A read given up because its caller has gone is not counted, so the next one waiting
            // does its own read.
            if (!read)
                co_return std::nullopt;
            // Failed reads count as well, so those already waiting do not each repeat the failure
            // on the card. A later call starts a new read.
            ++m_lastInvoiceReads;
            if (failure)
                consoleError(kLastInvoiceNumberFailed + errorText(failure));
        }
    }
    const KnownLastInvoice known = knownLastInvoice();
    // Empty both when the card has signed no invoice and when its last one is still unknown; the
    // caller cannot tell the two apart.
    if (!known.totalCounter)
        co_return std::nullopt;
    // With the uid ABC and a counter of 12 this gives "ABC-ABC-12".
    co_return *uid + "-" + *uid + "-" + std::to_string(*known.totalCounter);
}

// ---- directives and PIN tries -----------------------------------------------------------

Task<std::vector<CommandResult>> SecureElementService::forwardCommands(std::vector<TaxCoreCommand> commands)
{
    const auto self = weak_from_this().lock();
    std::vector<CommandResult> results;
    results.reserve(commands.size());
    // One after another in the order given, each in an operation of its own, so other card work
    // may come in between. A card failure becomes that command's result and the rest still run.
    // The commands are moved from, as the vector belongs to this coroutine.
    for (TaxCoreCommand& command : commands) {
        CommandResult result = co_await forwardCommand(std::move(command));
        results.push_back(std::move(result));
    }
    co_return results;
}

Task<CommandResult> SecureElementService::forwardCommand(TaxCoreCommand command)
{
    const auto self = weak_from_this().lock();
    CommandResult result;
    result.commandId = command.commandId;
    std::exception_ptr failure;
    try {
        auto op = co_await begin();
        co_await selectApplet(*op);
        const std::string text = command.payloadAsBase64();
        // The characters of the text are sent as they are, not decoded: "AQ==" goes out as the
        // four bytes 41 51 3D 3D.
        const Bytes directive(text.begin(), text.end());
        const ApduResponse answer = co_await send(*op, m_commandBuilder.buildForwardDirectiveApdu(directive));
        // A refusal by the card is only marked in the result, without a report; exceptions are
        // reported below.
        result.success = answer.isSuccess();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string context = kForwardCommandPrefix + command.commandId + kForwardCommandSuffix;
        ErrorHandler::handle(failure, category::kApdu, context);
        result.success = false;
    }
    // Taken after the card's answer or failure, so a failed command carries a time too.
    result.dateAndTime = m_clock.nowUtc();
    co_return result;
}

Task<std::optional<int>> SecureElementService::getPinAttemptsRemaining()
{
    const auto self = weak_from_this().lock();
    std::exception_ptr failure;
    try {
        auto op = co_await begin();
        co_return co_await pinAttemptsOn(*op);
    } catch (...) {
        failure = std::current_exception();
    }
    ErrorHandler::handle(failure, category::kApdu, kPinAttemptsContext);
    co_return std::nullopt;
}

Task<std::optional<int>> SecureElementService::pinAttemptsOn(Operation& op)
{
    // A read in this operation has selected the applet already.
    const bool selected = !m_secureElement;
    // With no record yet, the read selects the applet and sets m_secureElement; if it fails, its
    // exception leaves this method and getPinAttemptsRemaining returns no number.
    if (selected)
        co_await readOn(op);
    const auto record = m_secureElement;
    // Asked before the query is sent, so a card whose record does not support it gets no such
    // command.
    if (!record || !supportsPinAttemptsQuery(*record))
        co_return std::nullopt;
    if (!selected)
        co_await selectApplet(op);
    const ApduResponse answer = co_await send(op, m_commandBuilder.buildPinAttemptsApdu());
    if (answer.isSuccess()) {
        // A success without data says nothing of the tries. Otherwise the first byte is the
        // number: 03 gives 3.
        if (answer.data().empty())
            co_return std::nullopt;
        co_return int(answer.data()[0]);
    }
    const auto error = answer.error();
    // These two refusals do answer the question: no tries are left. Any other leaves the number
    // unknown, which is not the same as 0.
    if (error == APDUErrors::cardLocked || error == APDUErrors::authenticationBlocked)
        co_return 0;
    co_return std::nullopt;
}

void SecureElementService::forgetCard()
{
    // The held PIN goes with the record, so signing needs a new read and verification. The
    // unsupported mark stays as it is; dispose clears that too.
    m_secureElement.reset();
    forgetLastInvoice();
}

void SecureElementService::dispose()
{
    m_secureElement.reset();
    m_unsupportedCard = false;
    forgetLastInvoice();
}

} // namespace orvane
