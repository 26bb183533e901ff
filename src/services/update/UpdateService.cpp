/*
 * Looks for a newer version of the program in a remote feed and reports it to callers and
 * listeners. The public checks all end in check(), which fetches the feed and compares its newest
 * item with the running version. They differ in how they treat a failure: checkForUpdate logs it
 * and answers none, while checkForUpdates passes it on. checkMandatoryUpdate builds on the logging
 * variant and publishes a found update, so a failed or empty check leaves the last published value
 * alone.
 */
#include "services/update/UpdateService.h"

#include "services/errors/ErrorHandler.h"
#include "services/update/Appcast.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <coroutine>

namespace orvane {
namespace {

// Resumes the caller on a later loop turn once the reply has finished.
struct ReplyFinished {
    QNetworkReply* reply;
    bool await_ready() const { return reply->isFinished(); }
    // The queued connection lets the signal's emission end before the coroutine goes on; fetch()
    // then destroys the manager and with it the reply, which must not happen inside the reply's
    // own signal.
    void await_suspend(std::coroutine_handle<> waiter)
    {
        QObject::connect(
            reply, &QNetworkReply::finished, reply, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// Cuts to tenths without rounding and drops a zero tenth: 15000 ms gives "15 s", 1500 ms "1.5 s",
// 1999 ms "1.9 s".
std::string seconds(std::chrono::milliseconds limit)
{
    const auto tenths = limit.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

} // namespace

HttpFeedFetcher::HttpFeedFetcher(std::shared_ptr<Scheduler> scheduler, std::chrono::milliseconds timeout)
    : m_scheduler(std::move(scheduler)), m_timeout(timeout)
{
}

Task<std::string> HttpFeedFetcher::fetch(QString url)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QPointer<QNetworkReply> reply = manager.get(request);
    bool timedOut = false;
    // The callback refers to timedOut in this coroutine's frame, so the timer has to be cancelled
    // before the frame ends. Aborting makes the reply emit finished, which is what wakes the wait
    // below.
    TimerHandle bound = m_scheduler->start(m_timeout, [reply, &timedOut] {
        timedOut = true;
        if (reply)
            reply->abort();
    });
    ReplyFinished finished{reply};
    co_await finished;
    bound.cancel();
    // Tested before the reply's error, because an aborted reply also reports one and the time-out
    // would otherwise read as a cancelled request.
    if (timedOut)
        throw std::runtime_error(update_text::kFeedTimedOut + seconds(m_timeout));
    if (reply->error() != QNetworkReply::NoError)
        throw std::runtime_error(update_text::kFeedFailed + reply->errorString().toStdString());
    std::string body = reply->readAll().toStdString();
    co_return body;
}

Task<> UnavailableUpdateInstaller::install()
{
    throw UpdateInstallUnavailable(update_text::kInstallByPackageManager);
    // Makes this function a coroutine, so the exception above is delivered through the task rather
    // than thrown by the call itself.
    co_return;
}

UpdateService::UpdateService(QString feedUrl, std::shared_ptr<FeedFetcher> fetcher, VersionReader version,
                             std::shared_ptr<UpdateInstaller> installer)
    : m_feedUrl(std::move(feedUrl))
    , m_fetcher(std::move(fetcher))
    , m_version(std::move(version))
    , m_installer(std::move(installer))
{
}

Task<> UpdateService::initialize()
{
    if (m_initialized)
        co_return;
    m_initialized = true;
    qInfo().noquote() << QString::fromLatin1(update_text::kInitialized) + m_feedUrl;
}

Task<std::optional<PendingUpdate>> UpdateService::check()
{
    const auto self = shared_from_this();
    auto fetching = m_fetcher->fetch(m_feedUrl);
    const std::string feed = co_await fetching;
    const RunningVersion running = m_version();
    // Version "1.4.0" with build "27" is compared, and later reported, as "1.4.0+27".
    const std::string current = running.version + "+" + running.buildNumber;
    const auto newest = AppcastParser::findNewestItem(AppcastParser::parseVersion(current), feed);
    if (!newest)
        co_return std::nullopt;
    co_return PendingUpdate{current, *newest};
}

Task<std::optional<PendingUpdate>> UpdateService::checkForUpdate()
{
    if (!isEnabled())
        co_return std::nullopt;
    std::optional<PendingUpdate> update;
    try {
        auto checking = check();
        update = co_await checking;
    } catch (...) {
        qWarning().noquote() << QString::fromStdString(update_text::kCheckFailed + errorText(std::current_exception()));
    }
    co_return update;
}

// autoInstall affects the log line alone; no installation is started from here.
Task<std::optional<PendingUpdate>> UpdateService::checkMandatoryUpdate(bool autoInstall)
{
    const auto self = shared_from_this();
    auto checking = checkForUpdate();
    std::optional<PendingUpdate> update = co_await checking;
    if (update) {
        qInfo().noquote() << QString::fromStdString(
            update_text::kMandatoryStart + update->currentVersion + update_text::kMandatoryArrow + update->newVersion
            + update_text::kMandatoryAutoInstall + (autoInstall ? "true" : "false") + ")");
        m_mandatoryUpdate.publish(update);
    }
    co_return update;
}

void UpdateService::checkMandatoryUpdateInBackground()
{
    if (!isEnabled())
        return;
    // The service is passed as a parameter, not captured: parameters are copied into the
    // coroutine's frame, while captures would die with the lambda when this function returns.
    auto check = [](std::shared_ptr<UpdateService> self) -> Task<> {
        auto checking = self->checkMandatoryUpdate(true);
        co_await checking;
    };
    spawn(check(shared_from_this()), category::kInternal, update_text::kBackgroundContext);
}

Task<std::optional<PendingUpdate>> UpdateService::checkForUpdates()
{
    if (!isEnabled())
        co_return std::nullopt;
    co_await initialize();
    auto checking = check();
    std::optional<PendingUpdate> update = co_await checking;
    co_return update;
}

Task<> UpdateService::installUpdate()
{
    // Being disabled is an error here, unlike in the checks, which answer none.
    if (!isEnabled())
        throw std::logic_error(update_text::kDisabled);
    const auto self = shared_from_this();
    co_await initialize();
    auto installing = m_installer->install();
    co_await installing;
}

} // namespace orvane
