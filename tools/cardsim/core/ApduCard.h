#pragma once

#include "cardsim/core/CardCommand.h"
#include "cardsim/core/TestPki.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// The card simulator core: the fiscal applet over raw command APDUs, for the in-process
// fake PC/SC layer and the virtual reader adapter. Thread-safe: every call takes one lock.
//
// Commands (CLA INS P1 P2, then the length form each one must have exactly):
//   00 A4 04 00  short Lc, AID, short Le     select the fiscal applet
//   00 C0 00 00  short Le                    GET RESPONSE
//   88 11 04 00  short Lc, PIN, short Le     verify PIN
//   88 13 04 00  ext. Lc, payload, ext. Le   sign invoice                  (PIN)
//   88 14 04 00  short Le                    amount status, 14 bytes
//   88 15 04 00  00 + ext. Le                last invoice                  (PIN)
//   88 16 04 00  short Le                    remaining PIN tries, 1 byte
//   88 21 04 00  00 + ext. Le                start audit                   (PIN)
//   88 20 04 00  ext. Lc (256), proof         end audit, no Le              (PIN)
//   88 40 04 00  ext. Lc, directive, ext. Le forward directive: the data is kept as sent
//                                            (state().directives) and answered 90 00
//   88 07 04 00  00 + ext. Le                TaxCore public key, 259 bytes
//   88 04 04 00  00 + ext. Le                certificate, DER
//   88 08 04 00  short Le                    applet version, 12 bytes
//   88 09 00 00  nothing                     API version, 12 bytes (version, 8 zero bytes)
// The PKI applet (selected by its own AID, see CardPki.h; the SELECT may go without Le):
//   00 20 00 80  short Lc, PIN               verify PIN (character codes), no Le
//   00 CB A0 10  short Lc (5C 02 DF 24), Le  the certificate object (CardPki.h)
//   00 CB A0 00  short Lc (5C 02 DF 20), Le  answered 6A 88
//   00 22 41 B6  short Lc (80 01 57 84 01 81) MSE SET of the signing key, no Le
//   00 2A 9E 9A  short Lc, DigestInfo, Le    PSO COMPUTE DIGITAL SIGNATURE         (PIN)
//   10 2A 9E 9A  short Lc, piece             a chained piece of the data, no Le
// The applet version (88 08) answers whatever applet is selected, also none.
// Checks in this order: CLA (6E 00), INS (6D 00), P1 P2 (6A 86), length fields and the
// proof's 256 bytes (67 00), applet selected (69 85; answered by every command of an applet
// that is not selected), then for the PIN-guarded ones: card locked (63 10 fiscal, 69 83
// PKI), PIN not verified (63 01 fiscal, 69 82 PKI).
//
// Choices of this simulator:
// - Any SELECT clears the PIN verification (so a select by another operation between a
//   verification and a signing makes the signing answer 63 01); a SELECT of another AID
//   answers 6A 82 and leaves no applet selected. Power-off and reset clear both.
// - The fiscal and the PKI applet share the PIN and its tries; the PKI applet always takes
//   the digits as character codes. A PSO needs the MSE SET of this selection first (69 85)
//   and signs with the card key (rsaSignDigestInfo); a DigestInfo too long answers 6A 80.
// - PIN: the configured digits, sent as character codes by applets 3.2.2 to 3.2.8 and as
//   digit values by every other version. A PIN of the wrong length answers 63 03 and costs
//   no try; a wrong PIN costs one and answers 63 Cx (x tries left); the last wrong PIN
//   answers 63 C0, and VERIFY on a locked card 69 83; the right PIN restores all tries.
//   The tries query on a locked card answers 00.
// - Sign: 63 07 when fiscalisation is disabled; 63 08 for a payload that is not well
//   formed (see CardInvoice.h); 63 04 for more tax categories than configured; 63 FF when
//   the total counter or the counter of the invoice's type pair is at INT32_MAX; 63 05 when
//   sum + total would pass the limit. Every signed invoice, of any type, adds its total to
//   the sum; counters start at 0 and the first invoice gets 1. The answer layout, the
//   internal data and what is signed: CardInvoice.h. The last-invoice query answers the
//   last sign answer again, 6A 88 before the first signing.
// - Audit request and proof of audit: CardAudit.h.
// - Answer length: Le 00 accepts up to 256 bytes (short) or 65536 (extended); a non-zero Le
//   that differs from an answer of 256 bytes or fewer answers 6C xx (the exact length);
//   an answer longer than accepted comes in pieces announced by 61 xx (xx = bytes left,
//   00 for 256 or more) and fetched with GET RESPONSE; GET RESPONSE with nothing pending
//   answers 69 85; any other command drops what was pending, as T=0 cards do.
// - Sharing, watched (State): a fiscal command that finds the PKI applet selected, or a
//   command of another applet (a PKI command, a SELECT of another AID) that drops the rest
//   of a fiscal answer, counts as interleaved: another program's command landed inside an
//   operation. A sign command whose payload the card has signed before counts as signed twice.
namespace orvane::test {

struct AppletVersion {
    std::uint32_t major = 3;
    std::uint32_t minor = 2;
    std::uint32_t patch = 5;
};

struct ApduCardConfig {
    CardIdentity identity; // certificate, card key and uid (makeCardIdentity)
    PKey taxCoreKey;       // TaxCore's key; the card uses its public part only
    std::string pin = "1234";
    AppletVersion appletVersion;
    std::uint32_t apiVersion = 3;
    std::optional<Bytes> apiVersionAnswer; // replaces the API-version answer data
    int pinTries = 5;                      // 1..15
    std::uint64_t limit = 10'000'000'000;  // 1 000 000.0 in 1/10000
    std::uint64_t sum = 0;
    int maxTaxCategories = 8; // at most 22
    bool appendCrc = true;    // sign answers of 581 bytes instead of 577
};

inline constexpr const char* kCardRemovedText = "card removed";
inline constexpr const char* kCardNotPoweredText = "card not powered";

// A transmit or power-on the card cannot take part in.
class CardError : public std::runtime_error {
public:
    enum class Kind { removed, notPowered };
    explicit CardError(Kind kind);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

class ApduCard {
public:
    static const Bytes kAid;
    using DelayHook = std::function<std::chrono::milliseconds(const Bytes& command)>;

    struct State {
        bool present = true;
        bool powered = false;
        bool selected = false; // the fiscal applet
        bool pkiSelected = false;
        bool pinVerified = false;
        int pinTriesLeft = 0;
        std::uint64_t sum = 0;
        std::uint64_t limit = 0;
        std::int32_t totalCounter = 0;
        Bytes pendingAuditRequest; // the ARP of the audit under way, empty when none
        std::vector<Bytes> directives;
        int resets = 0;      // warm resets: the reader's and the switch's
        int interleaved = 0; // commands of another applet inside a fiscal operation
        int signedTwice = 0; // sign commands of a payload signed before
    };

    explicit ApduCard(ApduCardConfig config);

    // 3B 80 01 and its check byte: T=1 offered, no historical bytes.
    static Bytes atr();
    Bytes powerOn(); // CardError removed when no card is inserted
    void powerOff();
    Bytes reset(); // warm reset: selection, PIN verification and pending answer dropped
    // The raw answer, data then SW1 SW2. CardError when removed or not powered.
    Bytes transmit(const Bytes& command);

    // Faults.
    // The next `times` commands (with INS `ins`, any when unset) answer `statusWord` alone,
    // before any check (a refused read of the last invoice: INS 15 with 69 85, 63 01, ...).
    void injectStatus(std::uint16_t statusWord, std::optional<std::uint8_t> ins = {}, int times = 1);
    // Every injected answer not given yet is dropped.
    void clearInjections();
    // The adapter asks for the delay before answering; the core never waits itself.
    void setDelayHook(DelayHook hook);
    std::chrono::milliseconds delayFor(const Bytes& command) const;
    // Answers longer than `size` come in pieces of at most `size` bytes.
    void setChunkSize(std::optional<std::size_t> size);
    // The next command with INS `ins` is answered (its first piece, when it comes in pieces),
    // then the card resets as after a loss of power: selection, PIN and the rest dropped.
    // None: a reset not made yet is called off.
    void resetAfterFirstPiece(std::optional<std::uint8_t> ins);
    // Commands with Le 00 whose answer is shorter than the maximum answer 6C xx first.
    void setWrongLengthAnswers(bool on);
    // The next `times` PIN verifications (either applet) fail as a wrong PIN does, costing a try.
    void refusePin(int times = 1);
    // The next `times` answers to commands with INS `ins` are cut to their first `keep` bytes.
    void cutAnswer(std::uint8_t ins, std::size_t keep, int times = 1);
    // After `commands` more answered commands the card is gone: transmit throws removed.
    void removeAfter(int commands);
    void remove();
    void insert();
    void lock();
    void setFiscalizationDisabled(bool disabled);
    void setSum(std::uint64_t sum);
    void setLimit(std::uint64_t limit);
    void setTotalCounter(std::int32_t value);
    void setTransactionTypeCounter(std::uint8_t invoiceType, std::uint8_t transactionType, std::int32_t value);

    // Observation.
    State state() const;
    std::int32_t transactionTypeCounter(std::uint8_t invoiceType, std::uint8_t transactionType) const;
    Bytes lastInvoice() const;
    std::vector<Bytes> receivedCommands() const;

private:
    struct Injection {
        std::uint16_t statusWord;
        std::optional<std::uint8_t> ins;
        int times;
    };
    struct Cut {
        std::uint8_t ins;
        std::size_t keep;
        int times;
    };
    enum class Applet { none, fiscal, pki, any };
    struct CommandDef;
    using Handler = Bytes (ApduCard::*)(const card::ParsedCommand&);

    static const CommandDef* findCommand(const Bytes& command, bool& claKnown, bool& insKnown);
    std::optional<Bytes> takeInjection(const Bytes& command);
    Bytes process(const Bytes& command);
    void noteInterleaving(const CommandDef& def, const Bytes& command);
    void warmReset();
    Bytes respond(const card::ParsedCommand& command, const Bytes& data);
    Bytes answerChunk(const Bytes& data, std::size_t accepted);
    void clearVolatile();
    Bytes expectedPin() const;
    Bytes verifyAgainst(const card::ParsedCommand& command, const Bytes& expected, std::uint16_t lockedWord);
    void applyCut(const Bytes& command, Bytes& answer);
    Bytes amountStatusData() const;

    Bytes onSelect(const card::ParsedCommand& command);
    Bytes onGetResponse(const card::ParsedCommand& command);
    Bytes onVerifyPin(const card::ParsedCommand& command);
    Bytes onSign(const card::ParsedCommand& command);
    Bytes onAmountStatus(const card::ParsedCommand& command);
    Bytes onLastInvoice(const card::ParsedCommand& command);
    Bytes onPinTries(const card::ParsedCommand& command);
    Bytes onStartAudit(const card::ParsedCommand& command);
    Bytes onEndAudit(const card::ParsedCommand& command);
    Bytes onForwardDirective(const card::ParsedCommand& command);
    Bytes onExportTaxCoreKey(const card::ParsedCommand& command);
    Bytes onCertificate(const card::ParsedCommand& command);
    Bytes onAppletVersion(const card::ParsedCommand& command);
    Bytes onApiVersion(const card::ParsedCommand& command);
    Bytes onPkiVerify(const card::ParsedCommand& command);
    Bytes onGetData(const card::ParsedCommand& command);
    Bytes onMseSet(const card::ParsedCommand& command);
    Bytes onSignPiece(const card::ParsedCommand& command);
    Bytes onPsoSign(const card::ParsedCommand& command);

    mutable std::mutex m_mutex;
    ApduCardConfig m_config;
    // Non-volatile.
    bool m_present = true;
    int m_triesLeft = 0;
    std::uint64_t m_sum = 0;
    std::uint64_t m_limit = 0;
    std::int32_t m_totalCounter = 0;
    std::map<int, std::int32_t> m_typeCounters;
    Bytes m_lastInvoice;
    Bytes m_pendingArp;
    std::vector<Bytes> m_supersededArps;
    std::vector<Bytes> m_directives;
    // Volatile.
    bool m_powered = false;
    Applet m_applet = Applet::none;
    bool m_pinVerified = false;
    bool m_signKeySet = false;
    Bytes m_signChain;
    Bytes m_pendingAnswer;
    bool m_pendingFiscal = false; // the pending answer is a fiscal command's
    // Faults and records.
    std::deque<Injection> m_injections;
    DelayHook m_delayHook;
    std::optional<std::size_t> m_chunkSize;
    bool m_wrongLengthAnswers = false;
    std::optional<int> m_removeAfter;
    bool m_fiscalizationDisabled = false;
    int m_refusePin = 0;
    std::deque<Cut> m_cuts;
    Bytes m_certificateObject;
    std::vector<Bytes> m_received;
    std::optional<std::uint8_t> m_resetAfterIns;
    int m_resets = 0;
    int m_interleaved = 0;
    int m_signedTwice = 0;
    std::set<Bytes> m_signedPayloads; // SHA-256 of each payload signed
};

} // namespace orvane::test
