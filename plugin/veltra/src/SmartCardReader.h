#pragma once

#include "Apdu.h"
#include "Pcsc.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

// The plug-in's one way to the card: one PC/SC context, at most one card connection,
// APDU exchange (GET RESPONSE collection, one wrong-length resend, command chaining) and
// the PKI applet's commands. Used from one thread at a time; takes no lock and no PC/SC
// transaction. A failure leaves its reason in GetLastError (never cleared by a success).
class SmartCardReader {
public:
    explicit SmartCardReader(std::shared_ptr<PcscApi> pcsc);
    ~SmartCardReader();
    SmartCardReader(const SmartCardReader&) = delete;
    SmartCardReader& operator=(const SmartCardReader&) = delete;

    bool Init();
    // Reader names in PC/SC order, those named "windows hello" (any case) left out.
    std::vector<std::string> ListReaders();
    bool Connect(const std::string& readerName);
    void Disconnect();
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

    std::shared_ptr<PcscApi> m_pcsc;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card_handle = 0;
    DWORD active_protocol = 0;
    bool context_established = false;
    bool card_connected = false;
    std::string last_error;
    std::string se_version;
};

namespace reader_text {
inline constexpr const char* kNotConnected = "Not connected to reader";
inline constexpr const char* kSeVersionFailed = "Failed to get SE version";
inline constexpr const char* kSelectFailed = "Failed to select PKI applet";
inline constexpr const char* kPinFailed = "PIN verification failed";
inline constexpr const char* kExportFailed = "Failed to export certificate";
inline constexpr const char* kChainFailed = "Chained command failed";
inline constexpr const char* kTooManyRounds = "Card kept announcing more data (GET RESPONSE limit reached)";
} // namespace reader_text

} // namespace veltra
