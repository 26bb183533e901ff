/*
 * Answers raw card commands in software, keeping the state of one simulated card with a fiscal and
 * a PKI applet. A command enters at transmit(), may be met by a prepared fault, and otherwise goes
 * to process(), which finds its table row, checks framing, applet and PIN, and calls the handler.
 * Handlers hand their data to respond(), and what does not fit in one answer waits for GET
 * RESPONSE. The card must be present and powered, by powerOn() or reset(), before transmit()
 * accepts anything. Session state is lost on power changes, resets and removal, while counters,
 * amounts, PIN tries and audit requests stay. The private helpers rely on their caller holding
 * m_mutex.
 */
#include "cardsim/core/ApduCard.h"

#include "cardsim/core/CardAudit.h"
#include "cardsim/core/CardCrypto.h"
#include "cardsim/core/CardInvoice.h"
#include "cardsim/core/CardPki.h"

#include <algorithm>
#include <limits>

namespace orvane::test {

using card::LengthForm;
using card::ParsedCommand;
namespace sw = card::sw;

namespace {

constexpr std::uint8_t kIsoCla = 0x00;
constexpr std::uint8_t kFiscalCla = 0x88;
// Class byte with the ISO 7816-4 chaining bit set: the command carries a piece and more pieces
// follow.
constexpr std::uint8_t kChainCla = 0x10;
constexpr std::uint8_t kFiscalP1 = 0x04;
// A full short answer. 256 & 0xFF is 0, so a low status byte of zero stands for 256 bytes.
constexpr std::size_t kShortMax = 256;
constexpr std::size_t kAmountFieldSize = 7;
constexpr std::size_t kModulusSize = 256;
constexpr std::size_t kExponentSize = 3;
constexpr std::size_t kProofSize = 256;
// verifyAgainst() ORs the tries left into a status word; at most 15 keeps the count within the low
// four bits.
constexpr int kMaxPinTries = 15;
// onSign() refuses once a counter holds this value, so its increments cannot overflow a signed
// integer.
constexpr std::int32_t kCounterMax = std::numeric_limits<std::int32_t>::max();

// The high byte goes first: 0x9000 becomes 90 00.
Bytes status(std::uint16_t word)
{
    return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
}

// Each transaction type is below 256, so no two pairs share a key: types 1 and 2 give 258.
int typeKey(std::uint8_t invoiceType, std::uint8_t transactionType)
{
    return invoiceType * 256 + transactionType;
}

// Compares against 3.minor.patch; another major version decides alone. For (2, 9), 3.2.5 is too
// old, 3.3.0 passes because its minor is higher, and 4.0.0 passes whatever follows.
bool versionAtLeast(const AppletVersion& v, std::uint32_t minor, std::uint32_t patch)
{
    if (v.major != 3)
        return v.major > 3;
    return v.minor > minor || (v.minor == minor && v.patch >= patch);
}

} // namespace

const Bytes ApduCard::kAid = {0xA0, 0x00, 0x00, 0x07, 0x48, 0x46, 0x4A, 0x49,
                              0x2D, 0x54, 0x61, 0x78, 0x43, 0x6F, 0x72, 0x65};

// Thrown where there is no card able to answer, so callers can tell a missing or unpowered card
// from a status word.
CardError::CardError(Kind kind)
    : std::runtime_error(kind == Kind::removed ? kCardRemovedText : kCardNotPoweredText), m_kind(kind)
{
}

// One row of the command table. CLA and INS identify the command, while a mismatch in P1 or P2
// gets its own status word. The shape gives the length form of the data first and that of Le
// second.
struct ApduCard::CommandDef {
    std::uint8_t cla;
    std::uint8_t ins;
    std::uint8_t p1;
    std::uint8_t p2;
    card::CommandShape shape;
    Applet applet; // the applet that must be selected
    bool needsPin;
    Handler handler;
    std::size_t exactDataSize = 0; // 0: any length the framing allows
};

// The forward directive as the product frames it: 88 40 04 00, the two bytes 02 00, the
// directive, 00 00. Standard extended framing is accepted as well.
static std::variant<ParsedCommand, std::uint16_t> parseForwardDirective(const Bytes& command, card::CommandShape shape)
{
    // Four command bytes plus 02 00 in front, 00 00 behind. With 8 bytes or fewer there is no room
    // for a directive, so the standard parser decides; 9 bytes carry a directive of one byte.
    // Standard extended framing has 00 as its fifth byte, so the 02 tells the two forms apart.
    constexpr std::size_t kHeader = 6;
    constexpr std::size_t kTrailer = 2;
    if (command.size() <= kHeader + kTrailer || command[4] != 0x02 || command[5] != 0x00)
        return card::parseCommand(command, shape);
    // Once the product's header is recognised there is no second try with the standard parser: a
    // missing trailer is a length error.
    if (command[command.size() - 2] != 0x00 || command[command.size() - 1] != 0x00)
        return sw::wrongLength;
    ParsedCommand parsed;
    parsed.cla = command[0];
    parsed.ins = command[1];
    parsed.p1 = command[2];
    parsed.p2 = command[3];
    parsed.data.assign(command.begin() + long(kHeader), command.end() - long(kTrailer));
    parsed.leForm = LengthForm::extended;
    parsed.le = 0;
    return parsed;
}

// Returns the row that matches all four header bytes, else the first row with the same CLA and
// INS, else null. The near match lets process() report wrong parameters: 00 20 00 00 finds the PKI
// verify row, whose P2 is 0x80. The command must have at least four bytes, which process() checks
// beforehand.
const ApduCard::CommandDef* ApduCard::findCommand(const Bytes& command, bool& claKnown, bool& insKnown)
{
    constexpr auto none = LengthForm::none;
    constexpr auto shortForm = LengthForm::shortForm;
    constexpr auto ext = LengthForm::extended;
    constexpr auto fiscal = Applet::fiscal;
    constexpr auto pki = Applet::pki;
    // INS alone does not identify a command: 0x20 ends an audit in the fiscal class and verifies
    // the PIN in the ISO class. 0xCB has two rows because two P2 values are accepted. Applet::none
    // and Applet::any both mean that process() demands no particular selection.
    static const CommandDef table[] = {
        {kIsoCla, 0xA4, 0x04, 0x00, {shortForm, shortForm}, Applet::none, false, &ApduCard::onSelect},
        {kIsoCla, 0xC0, 0x00, 0x00, {none, shortForm}, Applet::none, false, &ApduCard::onGetResponse},
        {kFiscalCla, 0x11, kFiscalP1, 0x00, {shortForm, shortForm}, fiscal, false, &ApduCard::onVerifyPin},
        {kFiscalCla, 0x13, kFiscalP1, 0x00, {ext, ext}, fiscal, true, &ApduCard::onSign},
        {kFiscalCla, 0x14, kFiscalP1, 0x00, {none, shortForm}, fiscal, false, &ApduCard::onAmountStatus},
        {kFiscalCla, 0x15, kFiscalP1, 0x00, {none, ext}, fiscal, true, &ApduCard::onLastInvoice},
        {kFiscalCla, 0x16, kFiscalP1, 0x00, {none, shortForm}, fiscal, false, &ApduCard::onPinTries},
        {kFiscalCla, 0x21, kFiscalP1, 0x00, {none, ext}, fiscal, true, &ApduCard::onStartAudit},
        {kFiscalCla, 0x20, kFiscalP1, 0x00, {ext, none}, fiscal, true, &ApduCard::onEndAudit, kProofSize},
        {kFiscalCla, 0x40, kFiscalP1, 0x00, {ext, ext}, fiscal, false, &ApduCard::onForwardDirective},
        {kFiscalCla, 0x07, kFiscalP1, 0x00, {none, ext}, fiscal, false, &ApduCard::onExportTaxCoreKey},
        {kFiscalCla, 0x04, kFiscalP1, 0x00, {none, ext}, fiscal, false, &ApduCard::onCertificate},
        {kFiscalCla, 0x08, kFiscalP1, 0x00, {none, shortForm}, Applet::any, false, &ApduCard::onAppletVersion},
        {kFiscalCla, 0x09, 0x00, 0x00, {none, none}, fiscal, false, &ApduCard::onApiVersion},
        {kIsoCla, 0x20, 0x00, 0x80, {shortForm, none}, pki, false, &ApduCard::onPkiVerify},
        {kIsoCla, 0xCB, 0xA0, 0x10, {shortForm, shortForm}, pki, false, &ApduCard::onGetData},
        {kIsoCla, 0xCB, 0xA0, 0x00, {shortForm, shortForm}, pki, false, &ApduCard::onGetData},
        {kIsoCla, 0x22, 0x41, 0xB6, {shortForm, none}, pki, false, &ApduCard::onMseSet},
        {kIsoCla, 0x2A, 0x9E, 0x9A, {shortForm, shortForm}, pki, true, &ApduCard::onPsoSign},
        {kChainCla, 0x2A, 0x9E, 0x9A, {shortForm, none}, pki, true, &ApduCard::onSignPiece},
    };
    const std::uint8_t cla = command[0];
    // Judged by the class alone, so an unknown instruction in a known class is reported as an INS
    // error and not as a CLA error.
    claKnown = cla == kIsoCla || cla == kFiscalCla || cla == kChainCla;
    insKnown = false;
    const CommandDef* found = nullptr;
    for (const auto& def : table) {
        if (def.cla != cla || def.ins != command[1])
            continue;
        insKnown = true;
        if (def.p1 == command[2] && def.p2 == command[3])
            return &def;
        found = found ? found : &def;
    }
    return found;
}

// Refuses a configuration the handlers could not work with. The keys are checked for presence
// before their size is read, and the 256-byte modulus matches the fixed field that
// onExportTaxCoreKey() writes.
ApduCard::ApduCard(ApduCardConfig config) : m_config(std::move(config))
{
    if (!m_config.identity.cardKey || !m_config.taxCoreKey)
        throw std::invalid_argument("ApduCard needs the card key and TaxCore's key");
    m_certificateObject = card::certificateObject(m_config.identity.certificateDer);
    if (card::rsaSize(m_config.identity.cardKey) != kModulusSize || card::rsaSize(m_config.taxCoreKey) != kModulusSize)
        throw std::invalid_argument("ApduCard needs RSA 2048 keys");
    if (m_config.pinTries < 1 || m_config.pinTries > kMaxPinTries)
        throw std::invalid_argument("ApduCard PIN tries must be 1 to 15");
    if (m_config.maxTaxCategories < 1 || m_config.maxTaxCategories > card::kMaxTaxCategoriesCapacity)
        throw std::invalid_argument("ApduCard takes 1 to 22 tax categories");
    // Working copies: commands change these while m_config keeps the starting values.
    // verifyAgainst() reads m_config.pinTries again to restore the tries after a correct PIN.
    m_triesLeft = m_config.pinTries;
    m_sum = m_config.sum;
    m_limit = m_config.limit;
}

// The check byte is the XOR of the bytes after the first: 0x80 ^ 0x01 = 0x81, giving 3B 80 01 81.
// The loop starts at 1 because ISO 7816-3 leaves the initial byte out of the check.
Bytes ApduCard::atr()
{
    Bytes atr{0x3B, 0x80, 0x01};
    std::uint8_t check = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    atr.push_back(check);
    return atr;
}

// Starts a fresh session without counting a reset, unlike reset(). Powering a card that is already
// powered also drops its selection and PIN state.
Bytes ApduCard::powerOn()
{
    std::lock_guard lock(m_mutex);
    if (!m_present)
        throw CardError(CardError::Kind::removed);
    clearVolatile();
    m_powered = true;
    return atr();
}

void ApduCard::powerOff()
{
    std::lock_guard lock(m_mutex);
    clearVolatile();
    m_powered = false;
}

// Also powers a card that was off, so it can replace powerOn(); the difference is that m_resets
// goes up.
Bytes ApduCard::reset()
{
    std::lock_guard lock(m_mutex);
    if (!m_present)
        throw CardError(CardError::Kind::removed);
    warmReset();
    m_powered = true;
    return atr();
}

// Shared by reset() and the reset that transmit() performs by itself. It leaves m_powered alone,
// so after the latter the card still takes commands, but with nothing selected.
void ApduCard::warmReset()
{
    clearVolatile();
    ++m_resets;
}

// Forgets only what belongs to a session. PIN tries, counters, the sum and the pending audit
// request are left out on purpose, so an audit can be finished after a reset.
void ApduCard::clearVolatile()
{
    m_applet = Applet::none;
    m_pinVerified = false;
    m_signKeySet = false;
    m_signChain.clear();
    m_pendingAnswer.clear();
    m_pendingFiscal = false;
}

// The order matters: removal and power are settled first, then injected faults, then the real
// command, and cuts and the automatic reset act on its finished answer.
Bytes ApduCard::transmit(const Bytes& command)
{
    std::lock_guard lock(m_mutex);
    // The value is tested before it is decremented: with 2, two commands pass and the third finds
    // the card gone; with 0, the next one does. Commands sent to an unpowered card count too.
    if (m_present && m_removeAfter && (*m_removeAfter)-- <= 0) {
        m_removeAfter.reset();
        m_present = false;
        m_powered = false;
        clearVolatile();
    }
    if (!m_present)
        throw CardError(CardError::Kind::removed);
    if (!m_powered)
        throw CardError(CardError::Kind::notPowered);
    // Recorded before injections are looked at, so a command answered by a fault appears in the
    // log, while one that ended in a CardError does not.
    m_received.push_back(command);
    // An injected status returns before process(), so the handler does not run and no counter
    // moves; cuts and the automatic reset are skipped as well.
    if (auto injected = takeInjection(command))
        return *injected;
    Bytes answer = process(command);
    applyCut(command, answer);
    // Happens once, after the answer is built. The caller still receives the first piece, but the
    // rest is gone, so a following GET RESPONSE gets conditionsNotSatisfied.
    if (m_resetAfterIns && command.size() > 1 && command[1] == *m_resetAfterIns) {
        m_resetAfterIns.reset();
        warmReset();
    }
    return answer;
}

// Counts commands that disturb a fiscal exchange: a fiscal command sent while PKI is selected, or
// a PKI command or other SELECT arriving while part of a fiscal answer is unread. It must run
// before process() drops the pending answer, or the second case could not be seen.
void ApduCard::noteInterleaving(const CommandDef& def, const Bytes& command)
{
    const bool select = def.handler == &ApduCard::onSelect;
    // The identifier starts after CLA, INS, P1, P2 and the length byte. The size test comes first
    // so that the comparison stays within the command.
    const bool fiscalSelect = select && command.size() >= 5 + kAid.size()
        && std::equal(kAid.begin(), kAid.end(), command.begin() + 5);
    const bool otherApplet = def.applet == Applet::pki || (select && !fiscalSelect);
    const bool fiscalAnswerPending = m_pendingFiscal && !m_pendingAnswer.empty();
    if ((def.applet == Applet::fiscal && m_applet == Applet::pki) || (otherApplet && fiscalAnswerPending))
        ++m_interleaved;
}

// Applies only the first cut registered for the instruction. The length includes the two status
// bytes, so keeping 1 byte of a bare 90 00 leaves just 90. The handler has already run, so its
// effects stay although the caller sees a broken answer. An answer that is already short enough
// still uses up one turn.
void ApduCard::applyCut(const Bytes& command, Bytes& answer)
{
    for (auto it = m_cuts.begin(); it != m_cuts.end(); ++it) {
        if (command.size() < 2 || command[1] != it->ins)
            continue;
        if (answer.size() > it->keep)
            answer.resize(it->keep);
        if (--it->times <= 0)
            m_cuts.erase(it);
        // Returning here also means the iterator is not advanced after its element was erased.
        return;
    }
}

// The oldest matching injection wins, and one without an instruction matches any command. A count
// of zero or less still fires once, since the count is checked after use.
std::optional<Bytes> ApduCard::takeInjection(const Bytes& command)
{
    for (auto it = m_injections.begin(); it != m_injections.end(); ++it) {
        if (it->ins && (command.size() < 2 || command[1] != *it->ins))
            continue;
        // Built before the erase below, which would invalidate the iterator.
        const Bytes answer = status(it->statusWord);
        if (--it->times <= 0)
            m_injections.erase(it);
        m_pendingAnswer.clear();
        return answer;
    }
    return std::nullopt;
}

// The order of the checks decides which status word a command with several faults gets: length,
// class, instruction, parameters, framing, exact size, applet, then PIN. Handlers can therefore
// rely on the applet and PIN state their row asks for.
Bytes ApduCard::process(const Bytes& command)
{
    if (command.size() < 4) {
        m_pendingAnswer.clear();
        return status(sw::wrongLength);
    }
    bool claKnown = false;
    bool insKnown = false;
    const CommandDef* def = findCommand(command, claKnown, insKnown);
    if (def)
        noteInterleaving(*def, command);
    // Any command except GET RESPONSE gives up the unread rest of the previous answer, even if it
    // is then refused.
    if (!def || def->handler != &ApduCard::onGetResponse)
        m_pendingAnswer.clear();
    if (!claKnown)
        return status(sw::claNotSupported);
    if (!insKnown)
        return status(sw::insNotSupported);
    if (command[2] != def->p1 || command[3] != def->p2)
        return status(sw::wrongP1P2);
    auto parsed = def->handler == &ApduCard::onForwardDirective ? parseForwardDirective(command, def->shape)
                                                                : card::parseCommand(command, def->shape);
    // The PKI applet is selected without Le.
    if (def->handler == &ApduCard::onSelect && std::holds_alternative<std::uint16_t>(parsed)) {
        // Tried only after normal parsing failed. The last two bytes of the identifier are left
        // out of the comparison because they are for onSelect() to judge, which picks the expected
        // identifier by applet version.
        auto withoutLe = card::parseCommand(command, {LengthForm::shortForm, LengthForm::none});
        const auto* select = std::get_if<ParsedCommand>(&withoutLe);
        const Bytes prefix = card::pkiAid(true);
        if (select && select->data.size() == prefix.size()
            && std::equal(prefix.begin(), prefix.end() - 2, select->data.begin()))
            parsed = std::move(withoutLe);
    }
    if (const auto* word = std::get_if<std::uint16_t>(&parsed))
        return status(*word);
    if (def->exactDataSize != 0 && std::get<ParsedCommand>(parsed).data.size() != def->exactDataSize)
        return status(sw::wrongLength);
    if (def->applet != Applet::none && def->applet != Applet::any && def->applet != m_applet)
        return status(sw::conditionsNotSatisfied);
    const bool pki = def->applet == Applet::pki;
    // Checked before the verified flag, so a card without tries reports that it is blocked instead
    // of asking for a PIN it can no longer accept.
    if (def->needsPin && m_triesLeft == 0)
        return status(pki ? sw::authenticationBlocked : sw::cardLocked);
    if (def->needsPin && !m_pinVerified)
        return status(pki ? sw::securityNotSatisfied : sw::pinRequired);
    return (this->*def->handler)(std::get<ParsedCommand>(parsed));
}

// Turns a handler's data into an answer. Empty data yields the bare OK status whatever Le says. Up
// to 256 bytes, an explicit Le must match exactly: 200 bytes asked for with Le 100 return only a
// status whose low byte is 200. Longer data skips these checks and is sent in pieces.
Bytes ApduCard::respond(const ParsedCommand& command, const Bytes& data)
{
    if (data.empty())
        return status(sw::ok);
    const std::size_t size = data.size();
    if (size <= kShortMax) {
        const auto exact = static_cast<std::uint16_t>(sw::exactLengthBase | (size & 0xFF));
        if (command.explicitLe() && command.le != size)
            return status(exact);
        // With a short Le of zero, meaning 256, an answer of exactly 256 bytes already fits, so it
        // is not refused.
        const bool belowMaximum = command.leForm == LengthForm::extended || size < kShortMax;
        if (m_wrongLengthAnswers && command.leForm != LengthForm::none && command.le == 0 && belowMaximum)
            return status(exact);
    }
    return answerChunk(data, command.maxAnswer());
}

// Sends what the caller accepts, or less if a chunk size is set, and stores the rest. With 600
// bytes and pieces of 256, the first leaves 344 and reports 00 for 256 or more, the second leaves
// 88 and reports 0x58, and the third ends with 90 00.
Bytes ApduCard::answerChunk(const Bytes& data, std::size_t accepted)
{
    std::size_t n = std::min(accepted, data.size());
    if (m_chunkSize)
        n = std::min(n, *m_chunkSize);
    Bytes out(data.begin(), data.begin() + long(n));
    m_pendingAnswer.assign(data.begin() + long(n), data.end());
    // Remembers which applet the rest came from, for noteInterleaving().
    m_pendingFiscal = m_applet == Applet::fiscal;
    if (m_pendingAnswer.empty()) {
        out.push_back(0x90);
        out.push_back(0x00);
    } else {
        out.push_back(static_cast<std::uint8_t>(sw::moreDataBase >> 8));
        out.push_back(static_cast<std::uint8_t>(std::min(m_pendingAnswer.size(), kShortMax) & 0xFF));
    }
    return out;
}

// The old session is dropped before the identifier is compared, so a failed SELECT leaves no
// applet selected, and selecting the same applet again requires the PIN again. The PKI identifier
// depends on whether the applet version is at least 3.1.1.
Bytes ApduCard::onSelect(const ParsedCommand& command)
{
    m_pinVerified = false;
    m_signKeySet = false;
    m_signChain.clear();
    m_applet = Applet::none;
    if (command.data == kAid)
        m_applet = Applet::fiscal;
    else if (command.data == card::pkiAid(versionAtLeast(m_config.appletVersion, 1, 1)))
        m_applet = Applet::pki;
    return m_applet != Applet::none ? respond(command, {}) : status(sw::fileNotFound);
}

Bytes ApduCard::onGetResponse(const ParsedCommand& command)
{
    if (m_pendingAnswer.empty())
        return status(sw::conditionsNotSatisfied);
    // Moved out first because answerChunk() refills m_pendingAnswer from its argument, which must
    // not be the same buffer.
    const Bytes rest = std::move(m_pendingAnswer);
    m_pendingAnswer.clear();
    if (command.explicitLe() && command.le > rest.size()) {
        m_pendingAnswer = rest; // the answer stays available for a GET RESPONSE that fits
        return status(static_cast<std::uint16_t>(sw::exactLengthBase | rest.size()));
    }
    return answerChunk(rest, command.maxAnswer());
}

// Versions from 3.2.2 up to but not including 3.2.9 take the PIN as character codes, the others as
// digit values: '1' is 0x31 for the former and 0x01 for the latter.
Bytes ApduCard::expectedPin() const
{
    const bool characterCodes = versionAtLeast(m_config.appletVersion, 2, 2)
        && !versionAtLeast(m_config.appletVersion, 2, 9);
    Bytes out;
    for (char digit : m_config.pin)
        out.push_back(static_cast<std::uint8_t>(characterCodes ? digit : digit - '0'));
    return out;
}

// Both applets verify through here and share one try counter. A PIN of the wrong length costs no
// try but still ends an earlier verification. At zero tries it returns before comparing, so even
// the right PIN does not bring the card back.
Bytes ApduCard::verifyAgainst(const ParsedCommand& command, const Bytes& expected, std::uint16_t lockedWord)
{
    if (m_triesLeft == 0)
        return status(lockedWord);
    m_pinVerified = false;
    if (command.data.size() != m_config.pin.size())
        return status(sw::wrongPinSize);
    // A forced refusal costs a try like a wrong PIN. It is taken after the length check, so a PIN
    // of the wrong size does not use one up.
    const bool refused = m_refusePin > 0;
    if (refused)
        --m_refusePin;
    if (refused || command.data != expected) {
        --m_triesLeft;
        return status(static_cast<std::uint16_t>(sw::wrongPinTriesBase | m_triesLeft));
    }
    m_triesLeft = m_config.pinTries;
    m_pinVerified = true;
    return respond(command, {});
}

Bytes ApduCard::onVerifyPin(const ParsedCommand& command)
{
    return verifyAgainst(command, expectedPin(), sw::authenticationBlocked);
}

// Expects character codes for every applet version, unlike the fiscal command. The verified flag
// is shared, but since onSelect() clears it, a PIN given to one applet does not carry over to the
// other.
Bytes ApduCard::onPkiVerify(const ParsedCommand& command)
{
    return verifyAgainst(command, Bytes(m_config.pin.begin(), m_config.pin.end()), sw::authenticationBlocked);
}

// Only P2 0x10 with the certificate tag finds data. The row with P2 0x00 passes the parameter
// check and ends here as not found.
Bytes ApduCard::onGetData(const ParsedCommand& command)
{
    static const Bytes certificateTag{0x5C, 0x02, 0xDF, 0x24};
    if (command.p2 == 0x10 && command.data == certificateTag)
        return respond(command, m_certificateObject);
    return status(sw::dataNotFound);
}

// Starts a new signature: pieces gathered earlier are dropped, and an unexpected template also
// withdraws a key set before.
Bytes ApduCard::onMseSet(const ParsedCommand& command)
{
    static const Bytes signingKey{0x80, 0x01, 0x57, 0x84, 0x01, 0x81};
    m_signChain.clear();
    m_signKeySet = command.data == signingKey;
    return m_signKeySet ? respond(command, {}) : status(sw::wrongData);
}

// Gathers data without asking whether a key is set; onPsoSign() checks that when the last piece
// arrives.
Bytes ApduCard::onSignPiece(const ParsedCommand& command)
{
    m_signChain.insert(m_signChain.end(), command.data.begin(), command.data.end());
    return respond(command, {});
}

// Takes the gathered pieces before any check, so a refused signature cannot leave them to be mixed
// into the next one. The key setting stays, and further signatures need no new MSE SET.
Bytes ApduCard::onPsoSign(const ParsedCommand& command)
{
    Bytes data = std::move(m_signChain);
    m_signChain.clear();
    if (!m_signKeySet)
        return status(sw::conditionsNotSatisfied);
    data.insert(data.end(), command.data.begin(), command.data.end());
    const Bytes signature = card::rsaSignDigestInfo(m_config.identity.cardKey, data);
    return signature.empty() ? status(sw::wrongData) : respond(command, signature);
}

// All refusals come before the first change, so a refused invoice moves neither the counters nor
// the sum.
Bytes ApduCard::onSign(const ParsedCommand& command)
{
    if (m_fiscalizationDisabled)
        return status(sw::fiscalizationDisabled);
    const auto payload = card::decodeSignPayload(command.data);
    if (!payload)
        return status(sw::invalidInvoiceData);
    if (payload->taxes.size() > static_cast<std::size_t>(m_config.maxTaxCategories))
        return status(sw::taxCategoriesExceeded);
    // Creates the counter at zero on first use; transactionTypeCounter() reports a missing entry
    // as zero too, so a refusal after this point shows no difference.
    std::int32_t& typeCounter = m_typeCounters[typeKey(payload->invoiceType, payload->transactionType)];
    if (m_totalCounter == kCounterMax || typeCounter == kCounterMax)
        return status(sw::counterOverflow);
    const auto total = static_cast<std::uint64_t>(payload->totalAmount);
    // Testing the total first keeps the subtraction from wrapping below zero. With limit 1000 and
    // sum 900, a total of 100 is accepted and 101 is refused.
    if (total > m_limit || m_sum > m_limit - total)
        return status(sw::maximumLimitExceeded);
    const card::CardAnswerKeys keys{m_config.identity.cardKey, m_config.taxCoreKey};
    // The invoice carries the counters as they will be after signing. They are raised only once
    // encoding has returned, so an exception there leaves them unchanged.
    m_lastInvoice = card::encodeSignAnswer(*payload, typeCounter + 1, m_totalCounter + 1, keys, m_config.appendCrc);
    ++typeCounter;
    ++m_totalCounter;
    m_sum += total;
    // A repeated payload is still signed and counted as a new invoice; the hash set only notes
    // that it happened.
    if (!m_signedPayloads.insert(card::sha256(command.data)).second)
        ++m_signedTwice;
    return respond(command, m_lastInvoice);
}

Bytes ApduCard::amountStatusData() const
{
    Bytes out;
    card::appendBigEndian(out, m_sum, kAmountFieldSize);
    card::appendBigEndian(out, m_limit, kAmountFieldSize);
    return out;
}

Bytes ApduCard::onAmountStatus(const ParsedCommand& command)
{
    return respond(command, amountStatusData());
}

Bytes ApduCard::onLastInvoice(const ParsedCommand& command)
{
    if (m_lastInvoice.empty())
        return status(sw::dataNotFound);
    return respond(command, m_lastInvoice);
}

Bytes ApduCard::onPinTries(const ParsedCommand& command)
{
    return respond(command, {static_cast<std::uint8_t>(m_triesLeft)});
}

// Starting an audit leaves the sum as it is. A request still open is replaced but remembered, so
// onEndAudit() can tell a late proof from a false one.
Bytes ApduCard::onStartAudit(const ParsedCommand& command)
{
    const card::AuditRequest request{m_config.identity.uid, m_totalCounter, m_sum, m_limit,
                                     card::randomBytes(card::kAuditNonceSize)};
    if (!m_pendingArp.empty())
        m_supersededArps.push_back(m_pendingArp);
    m_pendingArp = card::encryptAuditRequest(request, m_config.taxCoreKey);
    return respond(command, m_pendingArp);
}

// A proof of the open request clears the sum, retires the request and returns the new amounts.
// Sending the same proof again gets auditNotStarted, or, once another audit has been started,
// auditIdentificationNotValid because the old request is found in the list.
Bytes ApduCard::onEndAudit(const ParsedCommand& command)
{
    if (m_pendingArp.empty())
        return status(sw::auditNotStarted);
    if (card::isProofOfAudit(command.data, m_pendingArp, m_config.taxCoreKey)) {
        m_sum = 0;
        m_supersededArps.push_back(m_pendingArp);
        m_pendingArp.clear();
        return respond(command, amountStatusData());
    }
    for (const Bytes& old : m_supersededArps)
        if (card::isProofOfAudit(command.data, old, m_config.taxCoreKey))
            return status(sw::auditIdentificationNotValid);
    return status(sw::invalidProofOfAudit);
}

Bytes ApduCard::onForwardDirective(const ParsedCommand& command)
{
    m_directives.push_back(command.data);
    return respond(command, {});
}

// Padding keeps the layout fixed at 259 bytes, 256 of modulus and 3 of exponent, even when a
// number has leading zeros. An exponent of 65537 is written 01 00 01.
Bytes ApduCard::onExportTaxCoreKey(const ParsedCommand& command)
{
    Bytes out = card::leftPadded(rsaModulus(m_config.taxCoreKey), kModulusSize);
    const Bytes exponent = card::leftPadded(rsaExponent(m_config.taxCoreKey), kExponentSize);
    out.insert(out.end(), exponent.begin(), exponent.end());
    return respond(command, out);
}

Bytes ApduCard::onCertificate(const ParsedCommand& command)
{
    return respond(command, m_config.identity.certificateDer);
}

// Three numbers of four bytes each, so 3.2.5 is sent as 00000003 00000002 00000005.
Bytes ApduCard::onAppletVersion(const ParsedCommand& command)
{
    Bytes out;
    card::appendBigEndian(out, m_config.appletVersion.major, 4);
    card::appendBigEndian(out, m_config.appletVersion.minor, 4);
    card::appendBigEndian(out, m_config.appletVersion.patch, 4);
    return respond(command, out);
}

// A configured answer replaces the data entirely. Otherwise the version fills the first four bytes
// and zeros pad the answer to 12.
Bytes ApduCard::onApiVersion(const ParsedCommand& command)
{
    if (m_config.apiVersionAnswer)
        return respond(command, *m_config.apiVersionAnswer);
    Bytes out;
    card::appendBigEndian(out, m_config.apiVersion, 4);
    out.resize(12, 0);
    return respond(command, out);
}

void ApduCard::injectStatus(std::uint16_t statusWord, std::optional<std::uint8_t> ins, int times)
{
    std::lock_guard lock(m_mutex);
    m_injections.push_back({statusWord, ins, times});
}

void ApduCard::clearInjections()
{
    std::lock_guard lock(m_mutex);
    m_injections.clear();
}

void ApduCard::setDelayHook(DelayHook hook)
{
    std::lock_guard lock(m_mutex);
    m_delayHook = std::move(hook);
}

// Copies the hook under the lock and calls it outside, so a slow hook does not hold up the card
// and one that calls back into it does not deadlock. The delay is only reported here; transmit()
// does not wait.
std::chrono::milliseconds ApduCard::delayFor(const Bytes& command) const
{
    DelayHook hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_delayHook;
    }
    return hook ? hook(command) : std::chrono::milliseconds(0);
}

// Zero becomes 1, since pieces without data would keep GET RESPONSE from ever finishing.
void ApduCard::setChunkSize(std::optional<std::size_t> size)
{
    std::lock_guard lock(m_mutex);
    m_chunkSize = (size && *size == 0) ? std::optional<std::size_t>(1) : size;
}

void ApduCard::resetAfterFirstPiece(std::optional<std::uint8_t> ins)
{
    std::lock_guard lock(m_mutex);
    m_resetAfterIns = ins;
}

void ApduCard::setWrongLengthAnswers(bool on)
{
    std::lock_guard lock(m_mutex);
    m_wrongLengthAnswers = on;
}

// Sets the number of refusals still to come; a second call replaces the first and does not add to
// it.
void ApduCard::refusePin(int times)
{
    std::lock_guard lock(m_mutex);
    m_refusePin = times;
}

void ApduCard::cutAnswer(std::uint8_t ins, std::size_t keep, int times)
{
    std::lock_guard lock(m_mutex);
    m_cuts.push_back({ins, keep, times});
}

void ApduCard::removeAfter(int commands)
{
    std::lock_guard lock(m_mutex);
    m_removeAfter = commands;
}

// Also cancels a pending countdown, so a card inserted again is not removed by an old one.
void ApduCard::remove()
{
    std::lock_guard lock(m_mutex);
    m_present = false;
    m_powered = false;
    m_removeAfter.reset();
    clearVolatile();
}

// The card comes back unpowered, so transmit() keeps throwing until powerOn() or reset() is
// called.
void ApduCard::insert()
{
    std::lock_guard lock(m_mutex);
    m_present = true;
}

// Acts like a used-up PIN: no command restores the tries afterwards, and commands that need the
// PIN report the card as blocked.
void ApduCard::lock()
{
    std::lock_guard lock(m_mutex);
    m_triesLeft = 0;
    m_pinVerified = false;
}

void ApduCard::setFiscalizationDisabled(bool disabled)
{
    std::lock_guard lock(m_mutex);
    m_fiscalizationDisabled = disabled;
}

// The value is not checked against the limit. A sum above it makes onSign() refuse every amount
// until a finished audit clears the sum.
void ApduCard::setSum(std::uint64_t sum)
{
    std::lock_guard lock(m_mutex);
    m_sum = sum;
}

void ApduCard::setLimit(std::uint64_t limit)
{
    std::lock_guard lock(m_mutex);
    m_limit = limit;
}

// Leaves the counters per type alone. Setting the maximum makes the next otherwise valid invoice
// fail with counterOverflow.
void ApduCard::setTotalCounter(std::int32_t value)
{
    std::lock_guard lock(m_mutex);
    m_totalCounter = value;
}

void ApduCard::setTransactionTypeCounter(std::uint8_t invoiceType, std::uint8_t transactionType, std::int32_t value)
{
    std::lock_guard lock(m_mutex);
    m_typeCounters[typeKey(invoiceType, transactionType)] = value;
}

// Copies everything under one lock, so the fields belong to the same moment and no command can
// fall between them.
ApduCard::State ApduCard::state() const
{
    std::lock_guard lock(m_mutex);
    State out;
    out.present = m_present;
    out.powered = m_powered;
    out.selected = m_applet == Applet::fiscal;
    out.pkiSelected = m_applet == Applet::pki;
    out.pinVerified = m_pinVerified;
    out.pinTriesLeft = m_triesLeft;
    out.sum = m_sum;
    out.limit = m_limit;
    out.totalCounter = m_totalCounter;
    out.pendingAuditRequest = m_pendingArp;
    out.directives = m_directives;
    out.resets = m_resets;
    out.interleaved = m_interleaved;
    out.signedTwice = m_signedTwice;
    return out;
}

std::int32_t ApduCard::transactionTypeCounter(std::uint8_t invoiceType, std::uint8_t transactionType) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_typeCounters.find(typeKey(invoiceType, transactionType));
    return it == m_typeCounters.end() ? 0 : it->second;
}

Bytes ApduCard::lastInvoice() const
{
    std::lock_guard lock(m_mutex);
    return m_lastInvoice;
}

std::vector<Bytes> ApduCard::receivedCommands() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

} // namespace orvane::test
