#pragma once

#include "cardsim/core/TestPki.h"
#include "taxcoresim/core/SimulatedTaxCore.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QThread;

// The simulated TaxCore: an HTTPS server on 127.0.0.1 (TLS 1.2) in front of
// SimulatedTaxCore, whose scripting and observation calls it inherits. It runs on the
// event loop of the thread that calls listen(), or on a thread of its own (start()), so
// that a test can block on a product call or a child process while it answers.
//
// The server certificate is issued by a server CA of its own (serverIdentity(); its
// certificate is what a client trusts) for DNS:localhost and IP:127.0.0.1. Every connection
// is asked for a client certificate; only the token endpoint needs one, and only one that
// chains to the card CA.
namespace orvane::test::taxcore {

class TaxCoreServer;

struct TaxCoreSimConfig {
    std::vector<Bytes> cardCaDer;         // the CA(s) that issue card certificates, DER
    PKey taxCoreKey;                      // TaxCore's private key (the card holds its public part)
    std::optional<ServerIdentity> server; // made fresh when absent
};

class TaxCoreSim : public SimulatedTaxCore {
public:
    explicit TaxCoreSim(TaxCoreSimConfig config);
    ~TaxCoreSim();
    TaxCoreSim(const TaxCoreSim&) = delete;
    TaxCoreSim& operator=(const TaxCoreSim&) = delete;

    // Listens on 127.0.0.1:port (0: any free port) on the calling thread's event loop;
    // the bound port, 0 when listening failed (errorText() says why).
    quint16 listen(quint16 port = 0);
    // The same on a thread of its own, with its own event loop; returns once listening.
    quint16 start(quint16 port = 0);
    // Stops listening and drops every connection; the thread, if any, ends.
    void stop();

    quint16 port() const { return m_port; }
    std::string errorText() const { return m_error; }
    const ServerIdentity& serverIdentity() const { return m_identity; }
    // Runs on the server's thread at each request's arrival, before its script is taken
    // (the program reads its control lines there).
    void setBeforeRequest(std::function<void()> hook);

private:
    TaxCoreSimConfig m_config;
    ServerIdentity m_identity;
    std::function<void()> m_beforeRequest;
    std::mutex m_serverMutex; // m_server against the release hook, called from any thread
    TaxCoreServer* m_server = nullptr;
    std::unique_ptr<QThread> m_thread;
    quint16 m_port = 0;
    std::string m_error;
};

} // namespace orvane::test::taxcore
