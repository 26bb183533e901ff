/*
 * Drives one smart card over PC/SC, from finding a reader to signing with the card's key. A caller
 * connects, may hold the card in a transaction, then selects the applet and verifies the PIN
 * before it exports or signs. The applet commands go through SendCommand, which builds on Transmit
 * and joins answers that come in pieces. An empty answer means the exchange failed, while an
 * answer with a refusing status word is judged by the method that asked. Calls that can block on
 * another program run on worker threads, so that the caller waits only for the card wait.
 */
#include "SmartCardReader.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

namespace veltra {

namespace {

constexpr std::size_t kReceiveCapacity = 258; // 256 data bytes and the status word
constexpr std::size_t kDumpCap = 64;
// A card that answers 61 xx without end must not hold the thread: 64 rounds carry 16 KiB.
constexpr int kMaxGetResponseRounds = 64;

// The cast to 32 unsigned bits lets the code match these constants even where LONG is signed or 64
// bits wide. A code not listed adds nothing to the message.
const char* pcscSuffix(LONG code)
{
    switch (static_cast<std::uint32_t>(code)) {
    case 0x8010000C:
        return " (No smart card in reader)";
    case 0x8010001D:
        return " (Smart Card service not running)";
    case 0x8010002E:
        return " (No readers available)";
    case 0x8010002F:
        return " (Communication error)";
    case 0x80100068:
        return " (Card was reset)";
    case 0x80100069:
        return " (Card was removed)";
    default:
        return "";
    }
}

// Only these two codes call for a new context; after other failures the context is kept.
bool isServiceGone(LONG code)
{
    return code == static_cast<LONG>(SCARD_E_NO_SERVICE) || code == static_cast<LONG>(SCARD_E_SERVICE_STOPPED);
}

bool isWindowsHello(const std::string& name)
{
    std::string lower = name;
    // Bytes from 0x80 up pass unchanged, so a UTF-8 name is not altered by the locale; the
    // unsigned parameter keeps tolower within its valid range.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : char(c); });
    return lower.find("windows hello") != std::string::npos;
}

void signLine(const std::string& text)
{
    debugLine("[SmartCardReader::SignData] " + text);
}

} // namespace

SmartCardReader::SmartCardReader(std::shared_ptr<PcscApi> pcsc, std::chrono::milliseconds cardWait)
    : m_pcsc(std::move(pcsc)), m_cardWait(cardWait)
{
}

// The connects given up on (m_abandoned) are waited for after this, as the members go: no
// worker runs the plug-in's code once the reader is gone.
SmartCardReader::~SmartCardReader()
{
    // The card goes before the context, because its handle was opened within that context.
    Disconnect();
    releaseContext();
}

void SmartCardReader::releaseContext()
{
    // A context handed over to an abandoned connect is no longer marked as established, so it is
    // not released a second time here.
    if (context_established)
        m_pcsc->releaseContext(context);
    context = 0;
    context_established = false;
}

bool SmartCardReader::Init()
{
    // A repeated call costs nothing, which lets ListReaders and Connect each begin with it, also
    // after a context was given up.
    if (context_established)
        return true;
    const LONG result = m_pcsc->establishContext(&context);
    if (result != SCARD_S_SUCCESS) {
        FormatPcscError(result, "SCardEstablishContext");
        return false;
    }
    context_established = true;
    return true;
}

// True means that a new context stands and the caller may repeat its call once. Any other failure
// code returns false and leaves the state alone.
bool SmartCardReader::reestablishAfter(LONG code)
{
    if (!isServiceGone(code))
        return false;
    debugLine("[SmartCardReader] PC/SC service went away, establishing a new context");
    // The old handle is dropped without a disconnect, since the service that issued it is gone.
    card_handle = 0;
    card_connected = false;
    releaseContext();
    return Init();
}

LONG SmartCardReader::listOnce(std::vector<std::string>* names)
{
    // Emptied on each attempt, because listReaders appends and a retry must not add to an earlier
    // list.
    names->clear();
    return m_pcsc->listReaders(context, names);
}

std::vector<std::string> SmartCardReader::ListReaders()
{
    if (!Init())
        return {};
    std::vector<std::string> names;
    LONG result = listOnce(&names);
    if (result != SCARD_S_SUCCESS && reestablishAfter(result))
        result = listOnce(&names);
    if (result != SCARD_S_SUCCESS) {
        FormatPcscError(result, "SCardListReaders");
        return {};
    }
    names.erase(std::remove_if(names.begin(), names.end(), isWindowsHello), names.end());
    return names;
}

// pcscd holds a connect back while another program's transaction lasts, without a bound. The
// reader stops waiting after the card wait and leaves the call to finish on its worker, with
// the context it runs on (a call in progress holds its context): the worker then closes what
// it got, and the reader goes on with a new context.
std::optional<LONG> SmartCardReader::connectWithin(const std::string& readerName)
{
    // Shared by the caller and the worker, so it lives until the later of the two lets go. Under
    // the mutex either finished or abandoned is set first, and that decides which side must close
    // the card handle.
    struct Attempt {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        LONG result = SCARD_S_SUCCESS;
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
    };
    // Destroying a future from std::async blocks until its thread ends, so only those already
    // finished are dropped here.
    std::erase_if(m_abandoned, [](const std::future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    auto attempt = std::make_shared<Attempt>();
    // The worker gets copies of the interface pointer, the context and the name, because it may
    // outlast this call while the reader moves on to another context.
    auto worker = std::async(std::launch::async, [pcsc = m_pcsc, on = context, readerName, attempt] {
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        const LONG result = pcsc->connect(on, readerName, &handle, &protocol);
        std::lock_guard lock(attempt->mutex);
        // Nobody waits for the result any more, so the worker closes the connection it may have
        // won and then releases the context that was left to it.
        if (attempt->abandoned) {
            if (result == SCARD_S_SUCCESS)
                pcsc->disconnect(handle);
            pcsc->releaseContext(on);
            return;
        }
        attempt->result = result;
        attempt->handle = handle;
        attempt->protocol = protocol;
        attempt->finished = true;
        attempt->done.notify_all();
    });
    std::unique_lock lock(attempt->mutex);
    // The predicate is checked once more at the timeout, under the lock, so a result that arrives
    // at the last moment is still taken.
    if (!attempt->done.wait_for(lock, m_cardWait, [&attempt] { return attempt->finished; })) {
        attempt->abandoned = true;
        lock.unlock();
        // The worker now owns this context. Forgetting it here makes the next Init establish a new
        // one.
        context = 0;
        context_established = false;
        // Left as a local, the future would block in its destructor until the connect returned,
        // and the card wait would bound nothing.
        m_abandoned.push_back(std::move(worker));
        return std::nullopt;
    }
    card_handle = attempt->handle;
    active_protocol = attempt->protocol;
    return attempt->result;
}

void SmartCardReader::cardBusy()
{
    last_error = std::string(reader_text::kCardBusy) + " for more than " + std::to_string(m_cardWait.count()) + " ms";
}

bool SmartCardReader::Connect(const std::string& readerName)
{
    if (!Init())
        return false;
    // An earlier connection is closed first, so that at most one is open.
    Disconnect();
    std::optional<LONG> result = connectWithin(readerName);
    // Only a vanished service earns a second attempt. A wait that ran out gives no result and is
    // not repeated, though a retry may itself wait for the full card wait again.
    if (result && *result != SCARD_S_SUCCESS && reestablishAfter(*result))
        result = connectWithin(readerName);
    if (!result) {
        card_handle = 0;
        cardBusy();
        return false;
    }
    if (*result != SCARD_S_SUCCESS) {
        card_handle = 0;
        FormatPcscError(*result, "SCardConnect");
        return false;
    }
    card_connected = true;
    return true;
}

void SmartCardReader::Disconnect()
{
    // The transaction must end while the handle is still known. Disconnecting twice is harmless,
    // as the second call finds no connection.
    EndTransaction();
    if (card_connected && card_handle != 0)
        m_pcsc->disconnect(card_handle);
    card_handle = 0;
    card_connected = false;
}

bool SmartCardReader::BeginTransaction()
{
    if (!card_connected) {
        last_error = reader_text::kNotConnected;
        return false;
    }
    // The blocking call runs on its own thread with copies of what it needs, so this thread can
    // give up after the card wait.
    auto waiting = std::async(std::launch::async,
                              [pcsc = m_pcsc, handle = card_handle] { return pcsc->beginTransaction(handle); });
    if (waiting.wait_for(m_cardWait) == std::future_status::timeout) {
        // pcsc-lite waits for another program's transaction without end; a disconnected
        // handle ends the wait (and would end a transaction won at this very moment).
        m_pcsc->disconnect(card_handle);
        card_handle = 0;
        card_connected = false;
        // The disconnect makes the pending call return, and waiting for it here means that no
        // worker still uses the handle afterwards.
        waiting.wait();
        cardBusy();
        return false;
    }
    const LONG result = waiting.get();
    if (result != SCARD_S_SUCCESS) {
        FormatPcscError(result, "SCardBeginTransaction");
        return false;
    }
    in_transaction = true;
    return true;
}

void SmartCardReader::EndTransaction()
{
    // Without a transaction this does nothing, so a TransactionScope may end after Disconnect has
    // already done the work.
    if (in_transaction && card_connected)
        m_pcsc->endTransaction(card_handle);
    in_transaction = false;
}

void SmartCardReader::FormatPcscError(LONG code, const char* operation)
{
    // Eight hex digits and the NUL. Code 0x8010000C from SCardConnect reads "SCardConnect failed
    // with error 0x8010000c (No smart card in reader)".
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(code));
    last_error = std::string(operation) + " failed with error 0x" + digits + pcscSuffix(code);
}

// Sends one command and returns the raw answer with its status word. An empty result means that
// nothing usable came back; when the call failed or no card is connected, the reason is in
// last_error.
Bytes SmartCardReader::Transmit(const Command& command)
{
    if (!card_connected) {
        last_error = reader_text::kNotConnected;
        return {};
    }
    const Bytes& bytes = command.bytes();
    // A VERIFY shows its header only: its Lc and PIN never reach a log.
    const Bytes shown = command.secret() ? Bytes(bytes.begin(), bytes.begin() + std::min<long>(4, long(bytes.size())))
                                         : bytes;
    debugLine("[APDU TX] " + HexDump(shown, kDumpCap));
    Bytes response;
    const LONG result = m_pcsc->transmit(card_handle, active_protocol, bytes, kReceiveCapacity, &response);
    if (result != SCARD_S_SUCCESS) {
        FormatPcscError(result, "SCardTransmit");
        debugLine("[APDU ERR] SCardTransmit failed: " + last_error);
        return {};
    }
    debugLine("[APDU RX] " + HexDump(response, kDumpCap));
    return response;
}

Bytes SmartCardReader::SendCommand(const Command& command)
{
    Bytes response = Transmit(command);
    if (response.empty())
        return response;
    // Only a command that ends in Le may be sent again with another last byte: for the
    // others (SELECT, VERIFY, MSE, a chained piece) that byte is data.
    if (const auto le = IsWrongLength(response); le && command.hasLe()) {
        // The card named the length it wants, so the command goes out once more with that Le. A
        // second wrong-length answer is returned as it is.
        response = Transmit(command.withLe(*le));
        if (response.empty())
            return response;
    }
    if (HasMoreData(response))
        return CollectResponse(response);
    return response;
}

// Gathers the data of an answer that the card delivers in pieces. If the first piece holds 200
// data bytes and the next 50 with the final status word, the result is 252 bytes: the intermediate
// status word is dropped and the last one kept.
Bytes SmartCardReader::CollectResponse(const Bytes& first)
{
    Bytes collected = StripStatusWord(first);
    Bytes current = first;
    for (int round = 0; const auto waiting = HasMoreData(current); ++round) {
        // Rounds 0 to 63 send a request; if the card still announces data after that, the
        // collected part is discarded rather than returned incomplete.
        if (round == kMaxGetResponseRounds) {
            last_error = reader_text::kTooManyRounds;
            return {};
        }
        current = Transmit(BuildGetResponse(*waiting));
        if (current.empty())
            return {};
        const Bytes data = StripStatusWord(current);
        collected.insert(collected.end(), data.begin(), data.end());
    }
    // The final status word goes back on, so callers can test a collected answer just like one
    // that came whole.
    if (current.size() >= 2)
        collected.insert(collected.end(), current.end() - 2, current.end());
    return collected;
}

Bytes SmartCardReader::SendChained(const std::vector<Command>& commands)
{
    Bytes response;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        response = SendCommand(commands[i]);
        if (response.empty())
            return {};
        // Each piece but the last must succeed before the next is sent. The last answer is
        // returned whatever its status, for the caller to judge.
        if (i + 1 < commands.size() && !IsSuccess(response)) {
            last_error = reader_text::kChainFailed;
            return {};
        }
    }
    return response;
}

std::string SmartCardReader::GetSEVersion()
{
    const Bytes answer = SendCommand(BuildGetSeVersion());
    if (answer.empty() || !IsSuccess(answer)) {
        last_error = reader_text::kSeVersionFailed;
        return {};
    }
    se_version = FormatSeVersion(answer);
    return se_version;
}

bool SmartCardReader::SelectPkiApplet(const std::string& seVersion)
{
    // An empty answer keeps the transport's reason in last_error, while a refusal by the card gets
    // the fixed text. VerifyPin and ExportCertificate follow the same pattern.
    const Bytes answer = SendCommand(BuildSelectPkiApplet(seVersion));
    if (answer.empty())
        return false;
    if (IsSuccess(answer))
        return true;
    last_error = reader_text::kSelectFailed;
    return false;
}

bool SmartCardReader::VerifyPin(std::string_view pin)
{
    // The PIN goes out once per call, with no second try after a refusal; cards commonly count
    // wrong PINs and then block.
    const Bytes answer = SendCommand(BuildVerifyPin(pin));
    if (answer.empty())
        return false;
    if (IsSuccess(answer))
        return true;
    last_error = reader_text::kPinFailed;
    return false;
}

Bytes SmartCardReader::ExportCertificate()
{
    const Bytes answer = SendCommand(BuildGetCertificate());
    if (answer.empty())
        return {};
    if (IsSuccess(answer))
        return StripStatusWord(answer);
    last_error = reader_text::kExportFailed;
    return {};
}

Bytes SmartCardReader::signCommands(const Bytes& data, bool chained)
{
    signLine(std::string("Sending sign command (chained=") + (chained ? "true" : "false") + ")");
    if (!chained)
        return SendCommand(BuildPsoCds(data));
    const std::vector<Command> commands = BuildPsoCdsChained(data);
    signLine("Chained sign: " + std::to_string(commands.size()) + " commands");
    return SendChained(commands);
}

Bytes SmartCardReader::SignData(const Bytes& data, bool use_padding)
{
    signLine("Called with data_size=" + std::to_string(data.size())
             + ", use_padding=" + (use_padding ? "true" : "false"));
    // The algorithm must be set before the data is sent, as the signature command relies on it; a
    // refusal here ends the signing.
    const Bytes mse = SendCommand(BuildMseSetDst(use_padding));
    if (mse.empty() || !IsSuccess(mse)) {
        last_error = "Failed to set signing algorithm, SW=" + statusWordText(mse);
        signLine(last_error);
        return {};
    }
    signLine("Algorithm set successfully");
    SendCommand(BuildGetDataDf20()); // its answer is not needed
    // Without padding, 250 bytes still go in one command and 251 are chained; with padding the
    // data is chained at any size.
    const Bytes response = signCommands(data, data.size() > 250 || use_padding);
    signLine("Sign response size: " + std::to_string(response.size()));
    if (response.empty()) {
        if (last_error.empty())
            last_error = "Sign command returned empty response";
        signLine("Empty response, error: " + last_error);
        return {};
    }
    if (IsSuccess(response)) {
        signLine("Signing successful");
        return StripStatusWord(response);
    }
    last_error = "Signing failed with SW="
        + (response.size() >= 2 ? statusWordText(response) : std::string("unknown (response too short)"));
    signLine(last_error);
    return {};
}

} // namespace veltra
