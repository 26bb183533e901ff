#include "support/CrashReportReceiver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

namespace orvane::test {

CrashReportReceiver::CrashReportReceiver()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        QTcpSocket* socket = m_server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            m_received += socket->readAll();
            if (m_received.contains("\r\n\r\n") && m_received.endsWith("\n")) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                socket->disconnectFromHost();
            }
        });
    });
}

bool CrashReportReceiver::waitFor(const QByteArray& text, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms && !m_received.contains(text))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return m_received.contains(text);
}

} // namespace orvane::test
