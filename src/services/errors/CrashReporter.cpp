/*
 * Turns exceptions and messages into Sentry envelopes and posts them without waiting for an
 * answer. initialize must succeed first: it derives the endpoint and the key from the service
 * address, and until then captures and breadcrumbs return at once. Both captureException forms
 * build stack frames and meet in sendException, which filters, names the error and sends;
 * captureMessage takes a shorter way past the filter. Each event gets the shared tags, contexts
 * and recent breadcrumbs from baseEvent. The capture calls swallow their own failures, so
 * reporting does not disturb the code that failed.
 */
#include "services/errors/CrashReporter.h"

#include "base/DateTime.h"
#include "base/Json.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

#include <typeinfo>

namespace orvane {

CrashReporter& CrashReporter::instance()
{
    // Built on the first call, once even when threads race for it, and kept until the program
    // exits.
    static CrashReporter reporter;
    return reporter;
}

std::optional<std::string> CrashReporter::initialize(Options options)
{
    // Switched off first and on again only at the end, so a second call with a bad address leaves
    // reporting off instead of sending to the earlier one.
    m_enabled = false;
    m_options = std::move(options);
    if (m_options.dsn.empty())
        return std::string("crash reporting is off: no service address in this build");
    const QUrl url(QString::fromStdString(m_options.dsn));
    // The project is the last part of the path. A path ending in "/" gives an empty project and is
    // refused below.
    const QString project = url.path().section(QLatin1Char('/'), -1);
    if (!url.isValid() || url.userName().isEmpty() || url.host().isEmpty() || project.isEmpty()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return std::string("crash reporting is off: the service address is not valid");
    m_publicKey = url.userName().toStdString();
    QUrl endpoint;
    endpoint.setScheme(url.scheme());
    endpoint.setHost(url.host());
    // With no port in the address, port() is -1, which setPort takes as "none", so the scheme's
    // default applies.
    endpoint.setPort(url.port());
    // What stands before the project is kept for a service hosted below a path: "/a/42" becomes
    // "/a/api/42/envelope/", and "/42" becomes "/api/42/envelope/". The user name is not copied;
    // it travels in the authentication header.
    const QString prefix = url.path().section(QLatin1Char('/'), 0, -2);
    endpoint.setPath(prefix + QStringLiteral("/api/") + project + QStringLiteral("/envelope/"));
    m_envelopeUrl = endpoint.toString();
    m_enabled = true;
    return std::nullopt;
}

QString CrashReporter::authHeader() const
{
    // Both values go in through one arg call, so a "%" sequence inside the key is not taken for a
    // placeholder.
    return QStringLiteral("Sentry sentry_version=7, sentry_key=%1, sentry_client=orvane/%2")
        .arg(QString::fromStdString(m_publicKey), QCoreApplication::applicationVersion());
}

Json CrashReporter::baseEvent(const std::string& eventId, const std::string& level) const
{
    Json event = Json::object();
    event["event_id"] = eventId;
    event["timestamp"] = DateTime::nowUtc().toIsoString();
    event["platform"] = "native";
    event["level"] = level;
    event["release"] = m_options.release;
    event["dist"] = m_options.distribution;
    event["environment"] = m_options.environment;
    Json tags = Json::object();
    for (const auto& [k, v] : m_tags)
        tags[k] = v;
    event["tags"] = tags;
    // Contexts are held as JSON text and parsed here; one that does not parse is left out and the
    // event still goes.
    Json contexts = Json::object();
    for (const auto& [k, v] : m_contexts)
        if (auto parsed = json::tryParse(v))
            contexts[k] = *parsed;
    event["contexts"] = contexts;
    // Breadcrumbs go oldest first and are not cleared by sending, so later events carry them
    // again.
    if (!m_breadcrumbs.empty()) {
        Json values = Json::array();
        for (const Json& crumb : m_breadcrumbs)
            values.push_back(crumb);
        event["breadcrumbs"] = Json{{"values", values}};
    }
    return event;
}

std::string CrashReporter::envelopeOf(const std::string& eventId, const Json& event) const
{
    Json header = Json::object();
    header["event_id"] = eventId;
    header["dsn"] = m_options.dsn;
    // The body is written before its item header because the header states its size: a body of 812
    // bytes gives length 812, without the closing newline.
    const std::string body = json::write(event);
    Json item = Json{{"type", "event"}, {"length", body.size()}};
    return json::write(header) + "\n" + json::write(item) + "\n" + body + "\n";
}

std::string CrashReporter::buildEnvelope(const std::string& eventId, const std::string& type,
                                         const std::string& message, const Json& frames) const
{
    Json exception = Json::object();
    exception["type"] = type;
    exception["value"] = message;
    // With no frames the key is omitted altogether, so the event has no empty stack trace.
    if (!frames.empty())
        exception["stacktrace"] = Json{{"frames", frames}};
    Json event = baseEvent(eventId, "error");
    event["exception"] = Json{{"values", Json::array({exception})}};
    return envelopeOf(eventId, event);
}

std::string CrashReporter::buildMessageEnvelope(const std::string& eventId, const std::string& message,
                                                const std::string& level) const
{
    Json event = baseEvent(eventId, level);
    event["message"] = Json{{"formatted", message}};
    return envelopeOf(eventId, event);
}

void CrashReporter::send(const std::string& envelope)
{
    // Created on first use, when the application object must already exist; that object is its
    // parent and deletes it.
    if (!m_network)
        m_network = new QNetworkAccessManager(QCoreApplication::instance());
    QNetworkRequest request{QUrl(m_envelopeUrl)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-sentry-envelope"));
    request.setRawHeader("X-Sentry-Auth", authHeader().toUtf8());
    // In milliseconds: a transfer stalled for ten seconds is aborted. That also emits finished, so
    // the reply is still released. The outcome is not read and nothing is sent again.
    request.setTransferTimeout(10000);
    QNetworkReply* reply = m_network->post(request, QByteArray::fromStdString(envelope));
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

namespace {

// Frames count as in-app only when they lie in the program's own files.
bool inApp(const std::string& module)
{
    // Compares the first six characters after the last slash: "/opt/x/orvane-app" is in-app,
    // "/usr/lib/libc.so" is not, and an empty module is not either.
    const auto slash = module.rfind('/');
    return module.compare(slash == std::string::npos ? 0 : slash + 1, 6, "orvane") == 0;
}

std::string hexAddress(std::uintptr_t address)
{
    return QStringLiteral("0x%1").arg(static_cast<qulonglong>(address), 0, 16).toStdString();
}

} // namespace

// For a caller that has the trace only as text: the whole text becomes the function name of a
// single frame.
void CrashReporter::captureException(std::exception_ptr error, const std::string& stackTrace)
{
    if (!m_enabled)
        return;
    Json frames = Json::array();
    try {
        if (!stackTrace.empty())
            frames.push_back(Json{{"function", stackTrace}, {"in_app", true}});
    } catch (...) {
        // Frames are extra: if building them fails, the error is reported without them.
        frames = Json::array();
    }
    sendException(error, frames);
}

void CrashReporter::captureException(std::exception_ptr error, const std::vector<StackFrame>& stack)
{
    if (!m_enabled)
        return;
    Json frames = Json::array();
    try {
        // The service reads frames outermost first.
        for (auto frame = stack.rbegin(); frame != stack.rend(); ++frame) {
            Json entry = Json::object();
            entry["instruction_addr"] = hexAddress(frame->address);
            if (!frame->function.empty())
                entry["function"] = frame->function;
            if (!frame->module.empty()) {
                // Where the file was loaded: the address's offset in it is what a symboliser
                // reads with the build's debug information.
                entry["package"] = frame->module;
                // Address minus offset is the load address: 0x5010 at offset 0x10 gives 0x5000.
                entry["image_addr"] = hexAddress(frame->address - frame->moduleOffset);
            }
            entry["in_app"] = inApp(frame->module);
            frames.push_back(std::move(entry));
        }
    } catch (...) {
        frames = Json::array();
    }
    sendException(error, frames);
}

// The error must not be null, since it is rethrown to learn its type. The filter runs inside the
// try block, so one that throws stops the report and not the program.
void CrashReporter::sendException(std::exception_ptr error, const Json& frames)
{
    try {
        if (m_filter && !m_filter(error))
            return;
        std::string type = "Error";
        std::string message = "Unknown error";
        try {
            // Rethrowing is the way to look inside an exception_ptr. Anything not derived from
            // std::exception keeps the two default texts.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            // typeid on the reference gives the actual derived class, in the compiler's own
            // spelling.
            type = typeid(e).name();
            message = e.what();
        } catch (...) {
        }
        // Id128 gives 32 hex digits without braces or dashes. The same id goes into the envelope
        // header and the event.
        const std::string eventId = QUuid::createUuid().toString(QUuid::Id128).toStdString();
        send(buildEnvelope(eventId, type, message, frames));
    } catch (...) {
        // Reporting a crash must never add one.
    }
}

void CrashReporter::captureMessage(const std::string& message, const std::string& level)
{
    if (!m_enabled)
        return;
    try {
        const std::string eventId = QUuid::createUuid().toString(QUuid::Id128).toStdString();
        send(buildMessageEnvelope(eventId, message, level));
    } catch (...) {
    }
}

void CrashReporter::addBreadcrumb(const std::string& type, const std::string& category, const Json& data)
{
    // Steps taken while reporting is off are not kept, so a later initialize starts without them.
    if (!m_enabled)
        return;
    Json crumb = Json::object();
    crumb["timestamp"] = DateTime::nowUtc().toIsoString();
    crumb["type"] = type;
    crumb["category"] = category;
    crumb["data"] = data;
    m_breadcrumbs.push_back(std::move(crumb));
    // The oldest entries go first, so the trail holds at most kMaxBreadcrumbs of the latest steps.
    while (m_breadcrumbs.size() > kMaxBreadcrumbs)
        m_breadcrumbs.pop_front();
}

} // namespace orvane
