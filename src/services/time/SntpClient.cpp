/*
 * Asks an NTP server for the time over UDP and yields the server's time at the moment its answer
 * arrived. queryTime starts an SntpExchange and suspends; the exchange resolves the host if
 * needed, sends one request, checks the answer and ends in finish(), which also handles failures
 * and the time-out and resumes the coroutine. The functions in sntp hold no state: they build and
 * check packets and convert timestamps. Send and receipt times both come from the scheduler's
 * clock, and the sent timestamp is kept to recognise the answer.
 */
#include "services/time/SntpClient.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QUdpSocket>

#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvane {
namespace sntp {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// The 32-bit seconds of an NTP timestamp wrap after this many, about 136 years.
constexpr std::int64_t kEraSeconds = std::int64_t{1} << 32;

// Rounds down where C++ division rounds toward zero: -1 by 1,000,000 gives -1, not 0. This keeps
// the microsecond remainder in toNtpTimestamp non-negative for times before 1970.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Reads eight bytes, most significant first. The caller must have checked that the packet reaches
// at + 8.
std::uint64_t readTimestamp(std::span<const std::uint8_t> packet, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = (value << 8) | packet[at + i];
    return value;
}

void writeTimestamp(std::span<std::uint8_t> packet, std::size_t at, std::uint64_t value)
{
    for (std::size_t i = 0; i < 8; ++i)
        packet[at + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

// Byte offsets of the fields of an NTP packet.
constexpr std::size_t kReferenceIdAt = 12;
constexpr std::size_t kOriginAt = 24;
constexpr std::size_t kReceiveAt = 32;
constexpr std::size_t kTransmitAt = 40;
constexpr std::uint8_t kClientMode = 3;
constexpr std::uint8_t kServerMode = 4;
constexpr std::uint8_t kVersion = 4;
constexpr std::uint8_t kAlarm = 3;
constexpr int kMaxStratum = 15;

// Checks an answer's header fields; throws on what makes its times unusable.
void checkAnswer(std::span<const std::uint8_t> reply, std::uint64_t sentTransmit)
{
    // Must come first: the checks below read at fixed offsets.
    if (reply.size() < kPacketSize)
        throw std::runtime_error(sntp_text::kShortAnswer);
    const int mode = reply[0] & 0x07;
    if (mode != kServerMode)
        throw std::runtime_error(sntp_text::kWrongMode + std::to_string(mode));
    // The top two bits are the leap indicator; 3 means the server's clock is not synchronised.
    if ((reply[0] >> 6) == kAlarm)
        throw std::runtime_error(sntp_text::kUnsynchronised);
    const int stratum = reply[1];
    // Stratum 0 is a refusal, and the reference id then holds a four-letter code such as RATE.
    if (stratum == 0) {
        std::string code(reinterpret_cast<const char*>(reply.data() + kReferenceIdAt), 4);
        throw std::runtime_error(sntp_text::kKissOfDeath + code + ")");
    }
    if (stratum > kMaxStratum)
        throw std::runtime_error(sntp_text::kBadStratum + std::to_string(stratum));
    if (readTimestamp(reply, kTransmitAt) == 0)
        throw std::runtime_error(sntp_text::kNoTransmitTime);
    // A server echoes the request's transmit timestamp here, so a late answer to another request
    // does not match. The comparison is bit for bit.
    if (readTimestamp(reply, kOriginAt) != sentTransmit)
        throw std::runtime_error(sntp_text::kForeignOrigin);
}

} // namespace

std::uint64_t toNtpTimestamp(std::int64_t unixMicros)
{
    const std::int64_t seconds = floorDiv(unixMicros, kMicrosPerSecond);
    const auto micros = static_cast<std::uint64_t>(unixMicros - seconds * kMicrosPerSecond);
    // The mask drops the era; fromNtpTimestamp restores it from a reference time.
    const auto ntpSeconds = static_cast<std::uint64_t>(seconds + kUnixEpochNtpSeconds) & 0xFFFF'FFFFu;
    // Rounded up because fromNtpTimestamp rounds down: 1 microsecond becomes 4295 and reads back
    // as 1, whereas 4294 would read back as 0.
    const std::uint64_t fraction = ((micros << 32) + kMicrosPerSecond - 1) / kMicrosPerSecond;
    return (ntpSeconds << 32) | fraction;
}

std::int64_t fromNtpTimestamp(std::uint64_t timestamp, std::int64_t referenceUnixMicros)
{
    const std::int64_t eraZeroSeconds = static_cast<std::int64_t>(timestamp >> 32) - kUnixEpochNtpSeconds;
    const std::int64_t referenceSeconds = floorDiv(referenceUnixMicros, kMicrosPerSecond);
    // Picks the era that puts the result within half an era, about 68 years, of the reference.
    // Timestamp seconds of 0 with a reference in 2040 give era 1, so a time in 2036 and not 1900.
    const std::int64_t era = floorDiv(referenceSeconds - eraZeroSeconds + kEraSeconds / 2, kEraSeconds);
    const std::int64_t seconds = eraZeroSeconds + era * kEraSeconds;
    const auto fractionMicros = static_cast<std::int64_t>(((timestamp & 0xFFFF'FFFFu) * kMicrosPerSecond) >> 32);
    return seconds * kMicrosPerSecond + fractionMicros;
}

std::array<std::uint8_t, kPacketSize> buildRequest(std::uint64_t transmitTimestamp)
{
    std::array<std::uint8_t, kPacketSize> packet{};
    // Version 4 in bits 3 to 5 and mode 3 in the low bits: (4 << 3) | 3 = 35.
    packet[0] = static_cast<std::uint8_t>((kVersion << 3) | kClientMode);
    writeTimestamp(packet, kTransmitAt, transmitTimestamp);
    return packet;
}

std::int64_t serverTimeAtReceipt(std::span<const std::uint8_t> reply, const ExchangeTimes& times)
{
    checkAnswer(reply, times.sentTransmit);
    // t1 and t4 are the device's send and receipt times, t2 and t3 the server's receipt and send
    // times. t1 also serves as the era reference.
    const std::int64_t t1 = times.sentMicros;
    const std::int64_t t4 = times.receivedMicros;
    const std::int64_t t3 = fromNtpTimestamp(readTimestamp(reply, kTransmitAt), t1);
    const std::uint64_t receive = readTimestamp(reply, kReceiveAt);
    // Without a receive time the server's processing time is taken as zero.
    const std::int64_t t2 = receive == 0 ? t3 : fromNtpTimestamp(receive, t1);
    // Assumes equal travel time both ways. With t1 = 1000, t2 = 1600, t3 = 1610 and t4 = 1030 the
    // offset is (600 + 580) / 2 = 590 and the result 1620, which is t3 plus 10 of travel.
    const std::int64_t offset = ((t2 - t1) + (t3 - t4)) / 2;
    return t4 + offset;
}

} // namespace sntp

namespace {

struct SocketDeleter {
    // The socket may be inside its own signal: delete it from the event loop.
    void operator()(QUdpSocket* socket) const
    {
        // Connections go first, so closing the socket cannot call back into the exchange.
        socket->disconnect();
        socket->close();
        socket->deleteLater();
    }
};

// One request and its answer, ended by the answer, a failure or the time-out, whichever
// comes first. Held by the waiting coroutine; the Qt callbacks hold it weakly.
class SntpExchange final : public std::enable_shared_from_this<SntpExchange> {
public:
    SntpExchange(std::string host, std::uint16_t port, std::shared_ptr<Scheduler> scheduler)
        : m_host(std::move(host)), m_port(port), m_scheduler(std::move(scheduler))
    {
    }

    void start(std::chrono::milliseconds timeout);
    bool done() const { return m_done; }
    void setWaiter(std::coroutine_handle<> waiter) { m_waiter = waiter; }
    // Call only once done() is true: before that neither an error nor a time is set. A failure is
    // rethrown to the caller.
    DateTime outcome() const
    {
        if (m_error)
            std::rethrow_exception(m_error);
        return DateTime::utcFromMicros(*m_serverMicros);
    }

private:
    std::int64_t deviceMicros() const { return m_scheduler->clock().nowUtc().epochMicros(); }
    void onResolved(const QHostInfo& info);
    void send(const QHostAddress& server);
    void onReadyRead();
    void fail(const std::string& message) { finish(std::make_exception_ptr(std::runtime_error(message)), {}); }
    void finish(std::exception_ptr error, std::optional<std::int64_t> serverMicros);

    std::string m_host;
    std::uint16_t m_port;
    std::shared_ptr<Scheduler> m_scheduler;
    std::unique_ptr<QUdpSocket, SocketDeleter> m_socket;
    TimerHandle m_timer;
    // -1 means that no lookup is running and finish() has none to abort.
    int m_lookupId = -1;
    QHostAddress m_server;
    sntp::ExchangeTimes m_times;

    bool m_done = false;
    std::exception_ptr m_error;
    std::optional<std::int64_t> m_serverMicros;
    std::coroutine_handle<> m_waiter;
};

void SntpExchange::start(std::chrono::milliseconds timeout)
{
    // Needs the exchange to be owned by a shared_ptr already. A strong pointer in the timer
    // callback would form a cycle through m_timer.
    const std::weak_ptr<SntpExchange> weak = weak_from_this();
    m_timer = m_scheduler->start(timeout, [weak, timeout] {
        if (auto self = weak.lock())
            self->fail(sntp_text::kTimedOutStart + self->m_host + sntp_text::kTimedOutMiddle
                       + std::to_string(timeout.count()) + sntp_text::kTimedOutEnd);
    });
    // Created before the lookup, which uses it as the context object of its callback.
    m_socket.reset(new QUdpSocket);
    const QString host = QString::fromStdString(m_host);
    // An address literal needs no lookup. send() may fail at once, so the exchange can be done
    // before start() returns.
    if (QHostAddress literal; literal.setAddress(host)) {
        send(literal);
        return;
    }
    m_lookupId = QHostInfo::lookupHost(host, m_socket.get(), [weak](const QHostInfo& info) {
        if (auto self = weak.lock())
            self->onResolved(info);
    });
}

void SntpExchange::onResolved(const QHostInfo& info)
{
    // The lookup has ended, so finish() must not abort it.
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(sntp_text::kUnresolvable + m_host + ": " + info.errorString().toStdString());
        return;
    }
    // The first IPv4 address wins even when IPv6 ones precede it; without any, the first address
    // is used.
    QHostAddress chosen = info.addresses().front();
    for (const QHostAddress& address : info.addresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            chosen = address;
            break;
        }
    send(chosen);
}

void SntpExchange::send(const QHostAddress& server)
{
    m_server = server;
    const bool v6 = server.protocol() == QAbstractSocket::IPv6Protocol;
    // Not connected: a port with nobody listening then ends in the time-out, as a lost
    // datagram does, instead of an ICMP error that depends on the network.
    if (!m_socket->bind(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4, 0)) {
        // fail() releases the socket, so nothing below may run after it.
        fail(sntp_text::kSendFailed + m_host + ": " + m_socket->errorString().toStdString());
        return;
    }
    const std::weak_ptr<SntpExchange> weak = weak_from_this();
    QObject::connect(m_socket.get(), &QUdpSocket::readyRead, m_socket.get(), [weak] {
        if (auto self = weak.lock())
            self->onReadyRead();
    });
    // Taken after the socket is set up, so that the setup does not count as travel time.
    m_times.sentMicros = deviceMicros();
    m_times.sentTransmit = sntp::toNtpTimestamp(m_times.sentMicros);
    const auto packet = sntp::buildRequest(m_times.sentTransmit);
    const qint64 written = m_socket->writeDatagram(reinterpret_cast<const char*>(packet.data()),
                                                   static_cast<qint64>(packet.size()), server, m_port);
    if (written != static_cast<qint64>(packet.size()))
        fail(sntp_text::kSendFailed + m_host + ": " + m_socket->errorString().toStdString());
}

void SntpExchange::onReadyRead()
{
    // m_done is tested first because finish() leaves m_socket null.
    while (!m_done && m_socket->hasPendingDatagrams()) {
        std::array<std::uint8_t, 512> buffer{};
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = m_socket->readDatagram(reinterpret_cast<char*>(buffer.data()),
                                                   static_cast<qint64>(buffer.size()), &sender, &senderPort);
        // Taken before any checking, so that the work on the answer does not shift the receipt
        // time.
        m_times.receivedMicros = deviceMicros();
        // Datagrams from anyone but the server are not answers.
        if (size < 0 || senderPort != m_port || !sender.isEqual(m_server, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        try {
            const auto reply = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(size));
            finish({}, sntp::serverTimeAtReceipt(reply, m_times));
        } catch (const std::exception& e) {
            // An unusable answer from the server ends the exchange; no further datagram is
            // awaited.
            fail("NTP server " + m_host + ": " + e.what());
        }
    }
}

void SntpExchange::finish(std::exception_ptr error, std::optional<std::int64_t> serverMicros)
{
    // The first ending wins; a later one changes nothing.
    if (m_done)
        return;
    m_done = true;
    m_error = std::move(error);
    m_serverMicros = serverMicros;
    m_timer.cancel();
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    m_socket.reset();
    // Comes last, since the resumed coroutine reads the outcome at once. The handle is taken out
    // first so that it is resumed only once, and the callbacks' shared pointer keeps this object
    // alive meanwhile.
    if (auto waiter = std::exchange(m_waiter, {}))
        waiter.resume();
}

struct ExchangeWait {
    std::shared_ptr<SntpExchange> exchange;
    // Skips the suspension when the exchange ended inside start(); finish() has then already run
    // without a waiter, and nothing would resume the coroutine.
    bool await_ready() const noexcept { return exchange->done(); }
    void await_suspend(std::coroutine_handle<> handle) { exchange->setWaiter(handle); }
    void await_resume() const noexcept {}
};

} // namespace

SntpClient::SntpClient(std::shared_ptr<Scheduler> scheduler, std::uint16_t port)
    : m_scheduler(std::move(scheduler)), m_port(port)
{
}

Task<DateTime> SntpClient::queryTime(std::string host, std::chrono::milliseconds timeout)
{
    auto exchange = std::make_shared<SntpExchange>(std::move(host), m_port, m_scheduler);
    exchange->start(timeout);
    ExchangeWait answer{exchange};
    co_await answer;
    co_return exchange->outcome();
}

} // namespace orvane
