#include "services/errors/CrashReporter.h"
#include "support/CrashReportReceiver.h"
#include "support/RunTask.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace orvane;

namespace {

std::exception_ptr errorOf(const char* text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

} // namespace

TEST(CrashReporterTest, AddressesAreCheckedAndAnEmptyOneTurnsReportingOff)
{
    auto& reporter = CrashReporter::instance();
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"not a url", false},
        {"https://example.org/1", false}, // no key
        {"ftp://key@example.org/1", false},
        {"https://key@example.org/", false}, // no project
        {"https://key@example.org/7", true},
        {"https://key@example.org/sub/7", true},
    };
    for (const auto& [dsn, enabled] : cases) {
        reporter.initialize({dsn, "test", "orvane@3.0.0+1", "20261029.06"});
        EXPECT_EQ(reporter.isEnabled(), enabled) << dsn;
    }
    reporter.initialize({"https://key@example.org/sub/7", "test", "r", "d"});
    EXPECT_EQ(reporter.envelopeUrl().toStdString(), "https://example.org/sub/api/7/envelope/");
    reporter.initialize({"", "", "", ""});
}

TEST(CrashReporterTest, SendsAnEnvelopeToTheServiceAndHonoursTheFilter)
{
    test::CrashReportReceiver server;
    auto& reporter = CrashReporter::instance();
    const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
    ASSERT_FALSE(reporter.initialize({dsn, "ci", "orvane@3.0.0+1", "20261029.06"}));
    reporter.setTag("quillet_patch", "none");
    reporter.setEventFilter([](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            return std::string(ex.what()) != "dropped";
        }
    });
    reporter.captureException(errorOf("dropped"));
    reporter.captureException(errorOf("Caught error in my root zone. boom"));
    ASSERT_TRUE(server.waitFor("boom"));
    const QByteArray& r = server.received();
    EXPECT_TRUE(r.startsWith("POST /api/42/envelope/ HTTP/1.1")) << r.toStdString();
    EXPECT_TRUE(r.contains("X-Sentry-Auth: Sentry sentry_version=7, sentry_key=publickey"));
    EXPECT_TRUE(r.contains(R"("release":"orvane@3.0.0+1")"));
    EXPECT_TRUE(r.contains(R"("dist":"20261029.06")"));
    EXPECT_TRUE(r.contains(R"("tags":{"quillet_patch":"none"})"));
    EXPECT_FALSE(r.contains("dropped"));
    reporter.setEventFilter(nullptr);
    reporter.initialize({"", "", "", ""});
}

TEST(CrashReporterTest, MessagesCarryTheBreadcrumbsAddedBeforeThem)
{
    test::CrashReportReceiver server;
    auto& reporter = CrashReporter::instance();
    const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
    ASSERT_FALSE(reporter.initialize({dsn, "ci", "orvane@3.0.0+1", "20261029.06"}));
    reporter.addBreadcrumb("http", "http", Json{{"url", "/api/v3/invoices"}, {"status_code", 503}});
    reporter.captureMessage("POST /api/v3/invoices responded 503");
    ASSERT_TRUE(server.waitFor("responded 503"));
    const QByteArray& r = server.received();
    EXPECT_TRUE(r.contains(R"("message":{"formatted":"POST /api/v3/invoices responded 503"})")) << r.toStdString();
    EXPECT_TRUE(r.contains(R"("data":{"url":"/api/v3/invoices","status_code":503})")) << r.toStdString();
    reporter.initialize({"", "", "", ""});
}

TEST(CrashReporterTest, UnreachableServiceNeverFailsTheCaller)
{
    auto& reporter = CrashReporter::instance();
    // A port nobody listens on.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const auto port = probe.serverPort();
    probe.close();
    reporter.initialize({"http://k@127.0.0.1:" + std::to_string(port) + "/1", "ci", "r", "d"});
    EXPECT_NO_THROW(reporter.captureException(errorOf("nobody hears this")));
    QCoreApplication::processEvents();
    reporter.initialize({"", "", "", ""});
}
