/*
 * Sends one HTTP request over TLS to localhost and hands back the status and body. The client
 * holds the server's CA, the port and, once useCertificate was called, a card's certificate and
 * key; send opens a new socket each time, so calls share no connection. A failed handshake or an
 * incomplete head is reported through answered and not by an exception, so tests should check that
 * before they trust the body.
 */
#pragma once

#include "cardsim/core/TestPki.h"
#include "taxcoresim/core/TaxCoreSim.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <string>
#include <utility>
#include <vector>

// A plain TLS client of the simulated TaxCore, blocking, on the test's thread while the
// server answers on its own: one request per connection, as the plug-in sends them.
namespace orvane::test {

// When answered is false, status and body keep their defaults, so a status of 0 also means that no
// answer came.
struct SimReply {
    bool answered = false; // false: the connection ended (or timed out) without an answer
    int status = 0;
    std::string body;
};

inline QSslCertificate qtCertificate(const Bytes& der)
{
    return QSslCertificate(QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size())),
                           QSsl::Der);
}

struct ClientKey {
    Bytes certificateDer;
    PKey key;
};

class SimClient {
public:
    explicit SimClient(const taxcore::TaxCoreSim& sim) : SimClient(sim.serverIdentity().caCertificateDer, sim.port()) {}
    SimClient(Bytes serverCaDer, quint16 port) : m_serverCa(std::move(serverCaDer)), m_port(port) {}

    void useCertificate(ClientKey key) { m_key = std::move(key); }

    SimReply send(const std::string& method, const std::string& path, const std::string& body = {},
                  const std::vector<std::pair<std::string, std::string>>& headers = {}, int timeoutMs = 10000) const
    {
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setProtocol(QSsl::TlsV1_2);
        // Replaces the system's CAs, so with VerifyPeer only a server certificate issued under
        // this CA gets through the handshake.
        tls.setCaCertificates({qtCertificate(m_serverCa)});
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        // Without a key no client certificate is offered, and the server sees an anonymous client.
        if (m_key.key) {
            tls.setLocalCertificate(qtCertificate(m_key.certificateDer));
            tls.setPrivateKey(QSslKey(QByteArray::fromStdString(privateKeyPem(m_key.key)), QSsl::Rsa, QSsl::Pem));
        }
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("localhost"), m_port);
        SimReply reply;
        if (!socket.waitForEncrypted(timeoutMs))
            return reply;
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const auto& [name, value] : headers)
            request += name + ": " + value + "\r\n";
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        // The close header makes the server end the connection after its answer, which is what
        // ends the read loop below. On a connection kept open the loop would wait out the full
        // timeout.
        request += "Connection: close\r\n\r\n" + body;
        socket.write(request.data(), static_cast<qint64>(request.size()));
        std::string raw;
        // The timeout applies to each wait, not to the whole answer, so a slow answer in many
        // pieces can take longer in total.
        while (socket.waitForReadyRead(timeoutMs))
            raw += socket.readAll().toStdString();
        raw += socket.readAll().toStdString();
        const auto headEnd = raw.find("\r\n\r\n");
        if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos)
            return reply;
        reply.answered = true;
        // The prefix "HTTP/1.1 " is 9 characters long, so the three digits of the status start at
        // index 9.
        reply.status = std::stoi(raw.substr(9, 3));
        // Skips the 4 characters of the blank line. The rest is taken as the body as it stands,
        // without looking at Content-Length.
        reply.body = raw.substr(headEnd + 4);
        return reply;
    }

private:
    Bytes m_serverCa;
    quint16 m_port;
    ClientKey m_key;
};

} // namespace orvane::test
