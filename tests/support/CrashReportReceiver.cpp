/*
 * Listens on a loopback port that the system picks, gathers what every socket sends into one
 * buffer, and lets a test wait for a text in it.
 */
#include "support/CrashReportReceiver.h"

#include "support/Wait.h"

#include <QTcpSocket>

namespace orvane::test {

CrashReportReceiver::CrashReportReceiver()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        QTcpSocket* socket = m_server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            m_received += socket->readAll();
            // TCP may deliver a request in pieces, hence no answer before the header end and a
            // final newline.
            if (m_received.contains("\r\n\r\n") && m_received.endsWith("\n")) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                socket->disconnectFromHost();
            }
        });
    });
}

bool CrashReportReceiver::waitFor(const QByteArray& text, int ms)
{
    return pumpUntil([&] { return m_received.contains(text); }, std::chrono::milliseconds(ms));
}

} // namespace orvane::test
