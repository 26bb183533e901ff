/*
 * Serves the simulated TaxCore over TLS on the local host and turns socket traffic into calls on
 * the model. TaxCoreSim creates one TaxCoreServer, either on the caller's thread with listen() or
 * on a thread of its own with start(). The server wraps each accepted socket in a SimConnection,
 * which parses a request, reports it with arrive() and writes what answer() returns at once, after
 * a delay or on release. Connections are touched on the server's thread, so release and shutdown
 * reach them through queued calls.
 */
#include "taxcoresim/core/TaxCoreSim.h"

#include "taxcoresim/core/ClientCheck.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

namespace orvane::test::taxcore {

namespace {

Bytes derOf(const QSslCertificate& certificate)
{
    const QByteArray der = certificate.toDer();
    return Bytes(der.begin(), der.end());
}

QSslCertificate certificateOf(const Bytes& der)
{
    return QSslCertificate(QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size())),
                           QSsl::Der);
}

} // namespace

class TaxCoreServer;

// One client connection: its requests one after another, each answered as its script says.
class SimConnection : public QObject {
public:
    SimConnection(TaxCoreServer& server, QSslSocket* socket);

    void answerNow();

private:
    void onReadyRead();
    void pump();

    TaxCoreServer& m_server;
    QSslSocket* m_socket;
    ClientCertificate m_client;
    RequestReader m_reader;
    // True from taking a request until it is answered; no other request is parsed meanwhile, so
    // m_request and m_arrival stay valid for a late answer.
    bool m_busy = false;
    bool m_closing = false;
    HttpRequest m_request;
    SimulatedTaxCore::Arrival m_arrival;
};

class TaxCoreServer : public QObject {
public:
    TaxCoreServer(SimulatedTaxCore& model, const TaxCoreSimConfig& config, const ServerIdentity& identity,
                  std::function<void()> beforeRequest)
        : m_model(model), m_cardCa(config.cardCaDer), m_beforeRequest(std::move(beforeRequest))
    {
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setProtocol(QSsl::TlsV1_2);
        m_tls.setLocalCertificate(certificateOf(identity.certificateDer));
        m_tls.setPrivateKey(QSslKey(QByteArray::fromStdString(privateKeyPem(identity.key)), QSsl::Rsa, QSsl::Pem));
        // Asked for, checked by ClientCheck at the token endpoint, never required by TLS.
        m_tls.setPeerVerifyMode(QSslSocket::QueryPeer);
        QList<QSslCertificate> authorities;
        for (const Bytes& der : config.cardCaDer)
            authorities.append(certificateOf(der));
        m_tls.setCaCertificates(authorities);
    }

    quint16 listen(quint16 port, std::string& error)
    {
        m_listener = new QSslServer(this);
        m_listener->setSslConfiguration(m_tls);
        m_listener->setHandshakeTimeout(30'000);
        // This signal comes after the TLS handshake, so the peer certificate is known when
        // SimConnection reads it; newConnection could come too early.
        QObject::connect(m_listener, &QTcpServer::pendingConnectionAvailable, this, [this] { acceptPending(); });
        // With port 0 the system picks a free port, and the one really bound is returned; 0 means
        // failure, with the reason in error.
        if (!m_listener->listen(QHostAddress(QHostAddress::LocalHost), port)) {
            error = m_listener->errorString().toStdString();
            return 0;
        }
        return m_listener->serverPort();
    }

    void releaseHung()
    {
        // Taken out first because answerNow() goes on to the next buffered request, which may hang
        // too and append to m_hung during the loop. Such a request waits for the next release.
        auto hung = std::move(m_hung);
        m_hung.clear();
        for (const QPointer<SimConnection>& connection : hung)
            if (connection)
                connection->answerNow();
    }

    void hang(SimConnection* connection) { m_hung.emplace_back(connection); }
    SimulatedTaxCore& model() { return m_model; }
    const std::vector<Bytes>& cardCa() const { return m_cardCa; }
    void beforeRequest()
    {
        if (m_beforeRequest)
            m_beforeRequest();
    }

private:
    void acceptPending()
    {
        while (m_listener->hasPendingConnections()) {
            auto* socket = qobject_cast<QSslSocket*>(m_listener->nextPendingConnection());
            if (socket)
                new SimConnection(*this, socket);
        }
    }

    SimulatedTaxCore& m_model;
    std::vector<Bytes> m_cardCa;
    std::function<void()> m_beforeRequest;
    QSslConfiguration m_tls;
    QSslServer* m_listener = nullptr;
    // QPointer turns null when a client disconnects and its connection is deleted while hung.
    std::vector<QPointer<SimConnection>> m_hung;
};

SimConnection::SimConnection(TaxCoreServer& server, QSslSocket* socket)
    : QObject(&server), m_server(server), m_socket(socket)
{
    socket->setParent(this);
    std::vector<Bytes> chain;
    const QSslCertificate leaf = socket->peerCertificate();
    if (!leaf.isNull()) {
        chain.push_back(derOf(leaf));
        // The peer chain normally contains the leaf as well, so it is skipped here: leaf L with
        // chain L, I, R gives L, I, R.
        for (const QSslCertificate& certificate : socket->peerCertificateChain())
            if (certificate != leaf)
                chain.push_back(derOf(certificate));
    }
    m_client = checkClientCertificate(chain, server.cardCa());
    QObject::connect(socket, &QIODevice::readyRead, this, [this] { onReadyRead(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this] { deleteLater(); });
    if (socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
        deleteLater(); // gone between its handshake and this turn
        return;
    }
    // Bytes that came before readyRead was connected raise no new signal, so they are read here.
    onReadyRead();
}

void SimConnection::onReadyRead()
{
    const QByteArray data = m_socket->readAll();
    m_reader.feed(data.constData(), static_cast<std::size_t>(data.size()));
    pump();
}

// Takes requests until one has to wait. If A and B arrive in one read and A is delayed by 500 ms,
// m_busy ends the loop and B stays in m_reader until answerNow() has answered A and calls pump()
// again.
void SimConnection::pump()
{
    while (!m_busy && !m_closing) {
        int errorStatus = 0;
        const RequestReader::Result result = m_reader.next(m_request, errorStatus);
        if (result == RequestReader::Result::incomplete)
            return;
        if (result == RequestReader::Result::error) {
            // After a parse error the start of the next request is unknown, so the connection
            // ends; the model never sees this request.
            m_closing = true;
            m_socket->write(QByteArray::fromStdString(serializeResponse(errorStatus, {}, false)));
            m_socket->disconnectFromHost();
            return;
        }
        m_busy = true;
        m_server.beforeRequest();
        m_arrival = m_server.model().arrive(m_request, m_client);
        const Script& script = m_arrival.script;
        // Close wins over hang, and hang over delay, when a script sets several.
        if (script.close) {
            m_closing = true;
            m_socket->disconnectFromHost();
        } else if (script.hang) {
            m_server.hang(this);
        } else if (script.delay.count() > 0) {
            // With this as context, the timer's call is dropped if the connection is deleted
            // first.
            QTimer::singleShot(script.delay, this, [this] { answerNow(); });
        } else {
            answerNow();
        }
    }
}

void SimConnection::answerNow()
{
    if (!m_busy || m_closing)
        return;
    // The answer is asked for now, not on arrival, so a delayed or hung request is answered by the
    // model as it stands at this moment.
    const Answer answer = m_server.model().answer(m_request, m_client, m_arrival);
    const bool keepAlive = m_request.keepAlive();
    m_socket->write(QByteArray::fromStdString(serializeResponse(answer.status, answer.body, keepAlive)));
    m_busy = false;
    if (!keepAlive) {
        m_closing = true;
        m_socket->disconnectFromHost();
        return;
    }
    pump();
}

// The base copies the key before config is moved from, and the identity is read from m_config for
// the same reason. It is kept for the object's life, so a restart presents the same certificate.
TaxCoreSim::TaxCoreSim(TaxCoreSimConfig config)
    : SimulatedTaxCore(config.taxCoreKey)
    , m_config(std::move(config))
    , m_identity(m_config.server ? *m_config.server : makeServerIdentity())
{
    setReleaseHook([this] {
        // Holding the lock while posting keeps stop() from deleting the server in between; a call
        // still queued when the server dies is discarded by Qt.
        const std::lock_guard lock(m_serverMutex);
        if (TaxCoreServer* server = m_server)
            QMetaObject::invokeMethod(
                server, [server] { server->releaseHung(); }, Qt::QueuedConnection);
    });
}

TaxCoreSim::~TaxCoreSim()
{
    // The server refers to this object as its model, so it has to go before any member does.
    stop();
    setReleaseHook({});
}

// The hook is copied when listen() or start() creates a server; a running one keeps its old hook.
void TaxCoreSim::setBeforeRequest(std::function<void()> hook)
{
    m_beforeRequest = std::move(hook);
}

// The server lives on the calling thread, which must run an event loop for connections to be
// served.
quint16 TaxCoreSim::listen(quint16 port)
{
    stop();
    auto* server = new TaxCoreServer(*this, m_config, m_identity, m_beforeRequest);
    m_port = server->listen(port, m_error);
    if (m_port == 0) {
        delete server;
        return 0;
    }
    const std::lock_guard lock(m_serverMutex);
    m_server = server;
    return m_port;
}

quint16 TaxCoreSim::start(quint16 port)
{
    stop();
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("taxcoresim"));
    m_thread->start();
    auto* server = new TaxCoreServer(*this, m_config, m_identity, m_beforeRequest);
    server->moveToThread(m_thread.get());
    quint16 bound = 0;
    std::string error;
    // Listening on the new thread creates the QSslServer there, as its parent requires. Blocking
    // also keeps the captured locals alive until the call is done.
    QMetaObject::invokeMethod(
        server, [&] { bound = server->listen(port, error); }, Qt::BlockingQueuedConnection);
    m_error = error;
    m_port = bound;
    {
        const std::lock_guard lock(m_serverMutex);
        // Published even when binding failed, so that stop() below finds the server and deletes
        // it.
        m_server = server;
    }
    if (bound == 0)
        stop();
    return bound;
}

// Does nothing when no server runs, which listen(), start() and the destructor rely on. Must not
// be called from the server's own thread, such as from the before-request hook: the blocking call
// would wait for itself.
void TaxCoreSim::stop()
{
    TaxCoreServer* server = nullptr;
    {
        // The lock is dropped before the blocking delete, since the server's thread may itself be
        // waiting for it in the release hook.
        const std::lock_guard lock(m_serverMutex);
        server = m_server;
        m_server = nullptr;
    }
    if (server) {
        // Sockets and timers must be destroyed on the thread they belong to, while its event loop
        // still runs, hence before quit().
        if (m_thread)
            QMetaObject::invokeMethod(
                server, [server] { delete server; }, Qt::BlockingQueuedConnection);
        else
            delete server;
    }
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
        m_thread.reset();
    }
}

} // namespace orvane::test::taxcore
