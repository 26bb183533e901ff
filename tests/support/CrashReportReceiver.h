#pragma once

#include <QByteArray>
#include <QTcpServer>

#include <cstdint>

namespace orvane::test {

// A loopback crash-report service that keeps the raw bytes of every request and answers
// each with 200 and an empty JSON object. Lives on the calling thread's loop.
class CrashReportReceiver {
public:
    CrashReportReceiver();
    CrashReportReceiver(const CrashReportReceiver&) = delete;
    CrashReportReceiver& operator=(const CrashReportReceiver&) = delete;

    std::uint16_t port() const { return m_server.serverPort(); }
    // Everything received so far, requests one after the other.
    const QByteArray& received() const { return m_received; }
    // Runs the loop until the bytes received hold `text` or `ms` have passed.
    bool waitFor(const QByteArray& text, int ms = 10000);

private:
    QTcpServer m_server;
    QByteArray m_received;
};

} // namespace orvane::test
