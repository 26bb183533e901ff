#pragma once

#include "Apdu.h"
#include "Pcsc.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

// How long a token fetch waits for the card while another program holds it in a transaction.
inline constexpr std::chrono::milliseconds kCardWait{3000};

// The plug-in's one way to the card: one PC/SC context, at most one card connection,
// APDU exchange (GET RESPONSE collection, one wrong-length resend, command chaining) and
// the PKI applet's commands, and a PC/SC transaction that keeps other programs' commands
// out of a sequence of them. Used from one thread at a time; takes no lock. A failure leaves
// its reason in GetLastError (never cleared by a success).
class SmartCardReader {
public:
    explicit SmartCardReader(std::shared_ptr<PcscApi> pcsc, std::chrono::milliseconds cardWait = kCardWait);
    ~SmartCardReader();
    SmartCardReader(const SmartCardReader&) = delete;
    SmartCardReader& operator=(const SmartCardReader&) = delete;

    bool Init();
    // Reader names in PC/SC order, those named "windows hello" (any case) left out.
    std::vector<std::string> ListReaders();
    // Waits at most the card wait while another program holds the card in a transaction
    // (pcscd holds connects back then); the reason then begins with kCardBusy.
    bool Connect(const std::string& readerName);
    // Ends a transaction first.
    void Disconnect();
    // Holds the card for this connection until EndTransaction or Disconnect. Waits at most
    // the card wait for another program's transaction; then the connection is closed and the
    // reason begins with kCardBusy.
    bool BeginTransaction();
    void EndTransaction();
    std::string GetSEVersion();
    bool SelectPkiApplet(const std::string& seVersion);
    bool VerifyPin(std::string_view pin);
    Bytes ExportCertificate();
    Bytes SignData(const Bytes& data, bool use_padding);
    std::string GetLastError() const { return last_error; }

    Bytes Transmit(const Command& command);
    Bytes SendCommand(const Command& command);
    Bytes SendChained(const std::vector<Command>& commands);

private:
    Bytes CollectResponse(const Bytes& first);
    void FormatPcscError(LONG code, const char* operation);
    // After the PC/SC service went away (pcscd restarted): a fresh context, once.
    bool reestablishAfter(LONG code);
    void releaseContext();
    LONG listOnce(std::vector<std::string>* names);
    Bytes signCommands(const Bytes& data, bool chained);
    // The connect's result; none when the card wait ran out first.
    std::optional<LONG> connectWithin(const std::string& readerName);
    void cardBusy();

    std::shared_ptr<PcscApi> m_pcsc;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card_handle = 0;
    DWORD active_protocol = 0;
    bool context_established = false;
    bool card_connected = false;
    bool in_transaction = false;
    std::chrono::milliseconds m_cardWait;
    std::string last_error;
    std::string se_version;
    // Connects given up on that still wait in pcscd; destruction waits for them (declared
    // last: they go first).
    std::vector<std::future<void>> m_abandoned;
};

// Ends the reader's transaction on every way out of a scope.
class TransactionScope {
public:
    explicit TransactionScope(SmartCardReader& reader) : m_reader(reader) {}
    ~TransactionScope() { m_reader.EndTransaction(); }
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;

private:
    SmartCardReader& m_reader;
};

namespace reader_text {
inline constexpr const char* kNotConnected = "Not connected to reader";
inline constexpr const char* kSeVersionFailed = "Failed to get SE version";
inline constexpr const char* kSelectFailed = "Failed to select PKI applet";
inline constexpr const char* kPinFailed = "PIN verification failed";
inline constexpr const char* kExportFailed = "Failed to export certificate";
inline constexpr const char* kChainFailed = "Chained command failed";
inline constexpr const char* kTooManyRounds = "Card kept announcing more data (GET RESPONSE limit reached)";
// Followed by " for more than N ms".
inline constexpr const char* kCardBusy = "The card is held by another program";
} // namespace reader_text

} // namespace veltra
