/*
 * Runs the local HTTP server on all IPv4 interfaces at a port given as text. m_server is the whole
 * running state: start() sets it once listening has succeeded, stop() clears it, and the queries
 * answer 0 or throw without it. Each start asks the factory for a new handler, so a restart does
 * not reuse the old one.
 */
#include "server/SdcServer.h"

#include "base/Errors.h"

#include <QDebug>
#include <QNetworkInterface>

#include <charconv>
#include <stdexcept>

namespace orvane {

SdcServer::SdcServer(HandlerFactory handlers, std::shared_ptr<Scheduler> scheduler, std::string portText,
                     http::ServerOptions options)
    : m_handlers(std::move(handlers))
    , m_scheduler(std::move(scheduler))
    , m_portText(std::move(portText))
    , m_options(options)
{
}

quint16 SdcServer::configuredPort() const
{
    unsigned value = 0;
    const char* end = m_portText.data() + m_portText.size();
    const auto parsed = std::from_chars(m_portText.data(), end, value);
    // The text must be digits to its end: "8080x" stops early, "-1" does not parse and "70000"
    // exceeds the range, so all three throw.
    if (m_portText.empty() || parsed.ec != std::errc() || parsed.ptr != end || value > 65535)
        throw FormatError("Invalid port: " + m_portText);
    return static_cast<quint16>(value);
}

// Port text that does not parse also gives false. The answer holds only for the moment, as another
// process can take the port before start().
bool SdcServer::isPortAvailable() const
{
    try {
        // The very bind the server will make, so the answer holds for it; never a listener,
        // which would take a POS connection and reset it on closing.
        return http::Server::canListen(QHostAddress(QHostAddress::AnyIPv4), configuredPort());
    } catch (...) {
        return false;
    }
}

void SdcServer::start()
{
    if (m_server) {
        qInfo().noquote() << QStringLiteral("Server already running at http://0.0.0.0:%1").arg(m_server->port());
        return;
    }
    const quint16 port = configuredPort();
    // Kept in a local until listen() returns: if it throws, m_server stays empty and start() can
    // be called again.
    auto server = std::make_unique<http::Server>(m_handlers(), m_scheduler, m_options);
    server->listen(QHostAddress(QHostAddress::AnyIPv4), port);
    m_server = std::move(server);
    qInfo().noquote()
        << QStringLiteral("Serving at http://%1:%2").arg(m_server->address().toString()).arg(m_server->port());
}

void SdcServer::stop()
{
    if (!m_server)
        return;
    m_server->stop();
    m_server.reset();
    qInfo("Local server stopped");
}

// m_server stays set, so answersOwed() can still be asked; start() also still sees a running
// server until stop() is called.
void SdcServer::stopListening()
{
    if (m_server)
        m_server->stopListening();
}

std::size_t SdcServer::answersOwed() const
{
    return m_server ? m_server->answersOwed() : 0;
}

quint16 SdcServer::port() const
{
    return m_server ? m_server->port() : 0;
}

std::string SdcServer::getServerUrl() const
{
    if (!m_server)
        throw std::logic_error(sdc_server_text::kNotStarted);
    return "http://" + getLocalIpAddress() + ":" + std::to_string(m_server->port());
}

std::string SdcServer::getLocalIpAddress()
{
    try {
        for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
                const QHostAddress address = entry.ip();
                // The first address that passes wins, in the order the system lists the
                // interfaces; IPv6, loopback and link-local ones are passed over.
                if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()
                    && !address.isLinkLocal())
                    return address.toString().toStdString();
            }
        }
        return sdc_server_text::kUnknownAddress;
    } catch (const std::exception& e) {
        qWarning() << "Error getting local IP address:" << e.what();
        return sdc_server_text::kAddressError;
    }
}

} // namespace orvane
