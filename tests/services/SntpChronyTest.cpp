/*
 * Checks SNTP timestamp conversion, request building and answer checking on hand-built packets,
 * then the client over real loopback UDP. Times are Unix microseconds until they are written into
 * a packet. The transmit time of a request has to come back in the answer, so answerTo takes it as
 * an argument and the peers read it from the bytes they receive. ScriptedPeer answers inside the
 * test process, while ChronyServer runs a real chronyd as a child process. The client tests use
 * the real clock, so their time comparisons allow a few seconds of slack.
 */
#include "services/time/SntpClient.h"

#include "support/RunTask.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Instants and offsets are in microseconds, so 3600 * kSecond is one hour.
constexpr std::int64_t kSecond = 1'000'000;
const char* const kChronyd = "/usr/sbin/chronyd";

std::int64_t systemNowMicros()
{
    return Clock::system().nowUtc().epochMicros();
}

// The failure text of a query, "(answered)" when it answered.
std::string queryFailure(SntpClient& client, const std::string& host, std::chrono::milliseconds timeout)
{
    // The failure comes out of runTask as an exception. An exception that is not a
    // std::runtime_error passes through and fails the calling test.
    try {
        runTask(client.queryTime(host, timeout));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(answered)";
}

// A server answer to a request sent at t1 (Unix µs): server clock ahead by offset, each
// way taking the delay, the server holding the request for a further 10 ms.
std::array<std::uint8_t, sntp::kPacketSize> answerTo(std::uint64_t sentTransmit, std::int64_t t1, std::int64_t offset,
                                                     std::int64_t delay)
{
    // Zero-filled, so the fields not set below, such as the reference identifier, read as 0.
    std::array<std::uint8_t, sntp::kPacketSize> packet{};
    packet[0] = 0x24; // leap indicator 0, version 4, server mode
    packet[1] = 2;
    // Writes the value in network byte order: i = 0 shifts by 56 and stores the highest byte
    // first, i = 7 shifts by 0 and stores the lowest last.
    const auto put = [&packet](std::size_t at, std::uint64_t value) {
        for (std::size_t i = 0; i < 8; ++i)
            packet[at + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    };
    // Bytes 24 to 31 echo the transmit time of the request, 32 to 39 hold the receive time T2 and
    // 40 to 47 the transmit time T3. With an offset of 100 s and a delay of 50 ms, T2 is t1 +
    // 100.05 s and T3 is t1 + 100.06 s.
    put(24, sentTransmit);
    put(32, sntp::toNtpTimestamp(t1 + delay + offset));
    put(40, sntp::toNtpTimestamp(t1 + delay + offset + 10'000));
    return packet;
}

TEST(SntpPacketTest, TimestampsRoundTripInTheNearestEra)
{
    const std::int64_t may2024 = 1'714'557'600 * kSecond;
    // NTP counts seconds from 1900 in the upper 32 bits and the fraction in the lower 32. The
    // 2'208'988'800 s are the distance from 1900 to 1970, and a whole second leaves the fraction
    // 0.
    EXPECT_EQ(sntp::toNtpTimestamp(may2024), std::uint64_t(1'714'557'600 + 2'208'988'800) << 32);
    EXPECT_EQ(sntp::toNtpTimestamp(0), std::uint64_t(2'208'988'800) << 32);
    // 2036-02-07T06:28:16Z starts era 1: its seconds field wraps to 0.
    const std::int64_t eraOne = (std::int64_t{1} << 32) - 2'208'988'800;
    // The sum is exactly 2^32 seconds, which no longer fits the 32-bit field.
    EXPECT_EQ(sntp::toNtpTimestamp(eraOne * kSecond) >> 32, 0u);

    // The list takes the last microsecond before the wrap and a time in the first second after it,
    // where a wrong era would show as an error of 2^32 seconds.
    const std::vector<std::int64_t> instants = {may2024 + 123'456, 0, eraOne * kSecond - 1, eraOne * kSecond + 999'999,
                                                2'240'000'000 * kSecond + 1};
    // The reference is there to pick the era, so being an hour late or 365 days early must not
    // change the result by a microsecond.
    for (const std::int64_t instant : instants)
        for (const std::int64_t referenceShift : {std::int64_t{0}, 3600 * kSecond, -86'400 * kSecond * 365})
            EXPECT_EQ(sntp::fromNtpTimestamp(sntp::toNtpTimestamp(instant), instant + referenceShift), instant)
                << instant << " " << referenceShift;
}

TEST(SntpPacketTest, RequestIsVersionFourClientModeWithTheTransmitTime)
{
    // Eight different bytes make a wrong byte order visible in the comparison below.
    const auto packet = sntp::buildRequest(0x0102030405060708u);
    // 0x23 is 00 100 011 in bits: leap indicator 0, version 4, mode 3 (client).
    EXPECT_EQ(packet[0], 0x23);
    for (std::size_t i = 1; i < 40; ++i)
        EXPECT_EQ(packet[i], 0) << i;
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 40, packet.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SntpPacketTest, ServerTimeIsReceiptPlusTheRoundTripCorrectedOffset)
{
    const std::int64_t t1 = 1'714'557'600 * kSecond;
    // The answer is received 110 ms after sending: 50 ms out, 10 ms held by the server and 50 ms
    // back.
    const sntp::ExchangeTimes times{sntp::toNtpTimestamp(t1), t1, t1 + 110'000};
    auto answer = answerTo(times.sentTransmit, t1, 100 * kSecond, 50'000);
    // The offset is ((T2 - T1) + (T3 - T4)) / 2. Counted from t1 that is (100.05 + (100.06 -
    // 0.11)) / 2 = 100 s, so equal delays each way cancel out.
    EXPECT_EQ(sntp::serverTimeAtReceipt(answer, times), times.receivedMicros + 100 * kSecond);

    // Without a receive time the server is taken to answer at once: T2 = T3.
    std::fill(answer.begin() + 32, answer.begin() + 40, 0);
    const std::int64_t t3 = t1 + 60'000 + 100 * kSecond;
    // With T2 = T3 the formula shrinks to T3 plus half the round trip: 100.06 s + 0.055 s after
    // t1.
    EXPECT_EQ(sntp::serverTimeAtReceipt(answer, times), t3 + (times.receivedMicros - t1) / 2);
}

TEST(SntpPacketTest, UnusableAnswersAreRejected)
{
    const std::int64_t t1 = 1'714'557'600 * kSecond;
    const sntp::ExchangeTimes times{sntp::toNtpTimestamp(t1), t1, t1 + 1000};
    struct Case {
        // Changes one good packet in place. It works on a vector because one case also shortens
        // the packet.
        std::function<void(std::vector<std::uint8_t>&)> spoil;
        std::string error;
    };
    // Each row breaks one property and expects the exact text. 0xE4 is 11 100 100 in bits, so
    // version and mode stay right and the leap indicator alone is 3. Byte 31 is the last byte of
    // the echoed transmit time, so flipping one bit there makes the answer belong to another
    // request.
    const std::vector<Case> cases = {
        {[](auto& p) { p.resize(47); }, "NTP answer shorter than 48 bytes"},
        {[](auto& p) { p[0] = 0x23; }, "NTP answer is not a server answer, mode 3"},
        {[](auto& p) { p[0] = 0x25; }, "NTP answer is not a server answer, mode 5"},
        {[](auto& p) { p[0] = 0xE4; }, "NTP server is not synchronised (leap indicator 3)"},
        {[](auto& p) {
             // Stratum 0 marks a refusal, whose reason stands as four ASCII letters in the
             // reference identifier, bytes 12 to 15.
             p[1] = 0;
             std::copy_n("RATE", 4, p.begin() + 12);
         },
         "NTP server refused the request (stratum 0, code RATE)"},
        {[](auto& p) { p[1] = 16; }, "NTP server is not synchronised, stratum 16"},
        {[](auto& p) { std::fill(p.begin() + 40, p.begin() + 48, 0); }, "NTP answer carries no transmit time"},
        {[](auto& p) { p[31] ^= 1; }, "NTP answer does not belong to this request"},
    };
    const auto good = answerTo(times.sentTransmit, t1, 0, 500);
    // The unspoilt packet has to pass first, otherwise the rejections below would prove nothing
    // about the spoilt property.
    EXPECT_NO_THROW(sntp::serverTimeAtReceipt(good, times));
    for (const Case& c : cases) {
        std::vector<std::uint8_t> packet(good.begin(), good.end());
        c.spoil(packet);
        try {
            sntp::serverTimeAtReceipt(packet, times);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// A loopback NTP peer that answers each request through a script.
class ScriptedPeer {
public:
    using Script = std::function<QByteArray(const QByteArray& request)>;
    explicit ScriptedPeer(Script script) : m_script(std::move(script))
    {
        // Port 0 lets the system choose a free port, which port() then reports to the client.
        EXPECT_TRUE(m_socket.bind(QHostAddress::LocalHost, 0));
        // The handler runs from the event loop, so the peer answers while runTask waits for the
        // client. It captures this, so the peer has to stay at its address.
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this] {
            // The loop empties the queue, since QUdpSocket does not signal readyRead for a next
            // datagram while an earlier one is left unread.
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram request = m_socket.receiveDatagram();
                m_socket.writeDatagram(request.makeReply(m_script(request.data())));
            }
        });
    }
    std::uint16_t port() const { return m_socket.localPort(); }

private:
    // Declared before the socket, so the script is still alive while the socket and its handler
    // are destroyed.
    Script m_script;
    QUdpSocket m_socket;
};

// The reverse of put in answerTo: reads bytes 40 to 47, highest first. The cast to an unsigned
// byte keeps values from 0x80 up from being sign-extended over the bits already read.
std::uint64_t transmitOf(const QByteArray& request)
{
    std::uint64_t value = 0;
    for (int i = 40; i < 48; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(request[i]);
    return value;
}

QByteArray bytes(const std::array<std::uint8_t, sntp::kPacketSize>& packet)
{
    return QByteArray(reinterpret_cast<const char*>(packet.data()), static_cast<qsizetype>(packet.size()));
}

TEST(SntpClientTest, AnswerOfAScriptedPeerGivesItsTime)
{
    ScriptedPeer peer([](const QByteArray& request) {
        // The peer takes its own current time as t1 with no delay, so its clock is one hour ahead.
        return bytes(answerTo(transmitOf(request), systemNowMicros(), 3600 * kSecond, 0));
    });
    SntpClient client(Scheduler::system(), peer.port());
    const DateTime time = runTask(client.queryTime("127.0.0.1", 2s));
    EXPECT_TRUE(time.isUtc());
    // The two clock readings lie apart by the time the query took, hence the 2 s of slack.
    EXPECT_NEAR(static_cast<double>(time.epochMicros() - systemNowMicros()), 3600.0 * kSecond, 2.0 * kSecond);
}

TEST(SntpClientTest, UnusableAnswersAndHostsFail)
{
    ScriptedPeer unsynchronised([](const QByteArray& request) {
        auto packet = answerTo(transmitOf(request), systemNowMicros(), 0, 0);
        packet[0] = 0xE4;
        return bytes(packet);
    });
    SntpClient client(Scheduler::system(), unsynchronised.port());
    // The client puts the host in front of the reason given by the packet check.
    EXPECT_EQ(queryFailure(client, "127.0.0.1", 2s),
              "NTP server 127.0.0.1: NTP server is not synchronised (leap indicator 3)");

    // Echoes a transmit time that is one unit too high, in an answer that is otherwise good.
    ScriptedPeer foreign(
        [](const QByteArray& request) { return bytes(answerTo(transmitOf(request) + 1, systemNowMicros(), 0, 0)); });
    SntpClient misled(Scheduler::system(), foreign.port());
    EXPECT_EQ(queryFailure(misled, "127.0.0.1", 2s),
              "NTP server 127.0.0.1: NTP answer does not belong to this request");

    // rfind with position 0 tests for a prefix. The rest of the text is the resolver's reason and
    // is left open.
    EXPECT_EQ(queryFailure(client, "bad host..name", 2s).rfind("Cannot resolve NTP server bad host..name: ", 0), 0u);
}

// A chronyd serving NTP on a loopback port from its local clock, never adjusting it.
class ChronyServer {
public:
    // True means that the process was started, not that it already answers on the port, so the
    // caller has to retry its first queries.
    bool start(std::uint16_t port)
    {
        const QString conf = m_dir.filePath(QStringLiteral("chrony.conf"));
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // "local" lets chronyd serve its own clock without a source above it. The two command
        // settings switch off its control port and control socket. Both paths go into one arg()
        // call, so a percent sign in the first cannot be taken for a placeholder of the second.
        file.write(QStringLiteral("port %1\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                                  "cmdport 0\nbindcmdaddress /\npidfile %2\ndriftfile %3\n")
                       .arg(port)
                       .arg(m_dir.filePath(QStringLiteral("chronyd.pid")), m_dir.filePath(QStringLiteral("drift")))
                       .toUtf8());
        file.close();
        // -x: never touch the clock; -d: stay in the foreground. As root chronyd would drop
        // to its own user, which cannot write into the private temporary folder.
        QStringList args = {QStringLiteral("-x"), QStringLiteral("-d"), QStringLiteral("-f"), conf};
        if (geteuid() == 0)
            args << QStringLiteral("-u") << QStringLiteral("root");
        // Error output is merged in, so output() shows why chronyd gave up.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QString::fromLatin1(kChronyd), args);
        return m_process.waitForStarted(5000);
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    std::string output() { return m_process.readAll().toStdString(); }
    // Asks chronyd to end, kills it after 5 s and waits again, so that it is gone before its
    // folder is removed.
    ~ChronyServer()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    // Declared before the process, so the folder with the configuration is removed after the
    // process object is destroyed.
    QTemporaryDir m_dir;
    QProcess m_process;
};

// Lets the system pick a port and releases it when the probe closes on return, so that chronyd can
// bind it or a test can query a port without a listener.
std::uint16_t freeUdpPort()
{
    QUdpSocket probe;
    EXPECT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
    return probe.localPort();
}

TEST(SntpChronyTest, LocalChronyGivesTheSystemTime)
{
    if (!QFile::exists(QString::fromLatin1(kChronyd)))
        GTEST_SKIP() << "chrony is not installed";
    if (geteuid() != 0)
        GTEST_SKIP() << "chronyd 4 refuses to start without root (\"Not superuser\")";

    const std::uint16_t port = freeUdpPort();
    ChronyServer chrony;
    ASSERT_TRUE(chrony.start(port));
    SntpClient client(Scheduler::system(), port);

    std::optional<DateTime> answer;
    std::string lastError;
    // Early queries may come before chronyd listens. At most 50 tries of 200 ms each give it about
    // 10 s, and the loop ends sooner when chronyd exits.
    for (int attempt = 0; attempt < 50 && !answer && chrony.running(); ++attempt) {
        try {
            answer = runTask(client.queryTime("127.0.0.1", 200ms));
        } catch (const std::runtime_error& e) {
            lastError = e.what();
        }
    }
    ASSERT_TRUE(answer) << lastError << "\n" << chrony.output();
    // chronyd reads the same clock as the test, so the expected difference is 0.
    EXPECT_NEAR(static_cast<double>(answer->epochMicros() - systemNowMicros()), 0.0, 3.0 * kSecond);
}

TEST(SntpChronyTest, SilentPortFailsAfterTheTimeOut)
{
    SntpClient client(Scheduler::system(), freeUdpPort());
    // Without a listener the query still has to end as a time-out that names its limit, not as
    // some other network error.
    EXPECT_EQ(queryFailure(client, "127.0.0.1", 300ms), "NTP request to 127.0.0.1 timed out after 300 ms");
}

} // namespace
} // namespace orvane
