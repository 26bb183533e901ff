// The real program with its window on an X server of its own (Xvfb), over pcscd with the
// simulated card: the operator types the PIN into the PIN dialog, signs a test invoice from
// the Actions menu and finds it in the window, its QR code read back from the screen.
#include "ProgramRun.h"

#include "support/Wait.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QPoint>
#include <QRegularExpression>
#include <QStandardPaths>

#include <iostream>

namespace orvane::test {
namespace {

// The window is fixed at 1000 × 700; these points lie on its controls, from its top left.
const QPoint kPinRow{590, 381};
const QPoint kActionsButton{970, 31};
const QPoint kWindowMiddle{460, 350};
// The Actions menu's entries as its arrow keys reach them (dividers are skipped).
constexpr int kCreateTestInvoiceEntry = 5;
constexpr int kLastDeviceInvoiceEntry = 6;
constexpr int kWindowLimitMs = 30000;

class WindowSmokeE2eTest : public ProgramRun {
protected:
    void TearDown() override
    {
        ProgramRun::TearDown();
        if (xserver.state() != QProcess::NotRunning) {
            xserver.terminate();
            if (!xserver.waitForFinished(5000))
                xserver.kill();
        }
        // What the X server said of its clients, beside the program's log in the failure.
        if (HasFailure() && QFileInfo::exists(xserverLog()))
            std::cout << "--- Xvfb:\n" << readFileWhole(xserverLog()).toStdString() << std::flush;
    }

    bool toolsPresent()
    {
        for (const char* tool : {"Xvfb", "xdotool", "import", "zbarimg"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                skipReason = std::string(tool) + " is missing: run scripts/install-deps";
                return false;
            }
        }
        return true;
    }

    // The X servers' output, one after the other; each client's arrival and departure is in it.
    QString xserverLog() const { return home.filePath(QStringLiteral("xvfb.log")); }

    // An X server on the first free display from :90, with no listening TCP port, once it
    // accepts clients: it writes its display's number then, and no client of another server
    // on that display can pass for it. One that ends first (another run took the display
    // meanwhile, or it died on a busy machine) is followed by one on the next display. It
    // never resets: one that resets when its last client leaves closes a client whose
    // connection comes in at that moment, unanswered.
    bool startXServer()
    {
        for (int number = 90; number < 110; ++number) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))
                || QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue;
            display = QStringLiteral(":%1").arg(number);
            xserver.setStandardErrorFile(xserverLog(), QIODevice::Append);
            xserver.start(QStringLiteral("Xvfb"),
                          {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x800x24"),
                           QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
                           QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-audit"),
                           QStringLiteral("2")});
            if (!xserver.waitForStarted(5000))
                return false;
            QByteArray written;
            while (!written.contains('\n') && xserver.waitForReadyRead(20000))
                written += xserver.readAllStandardOutput();
            if (written.trimmed() == QByteArray::number(number))
                return true;
            xserver.kill();
            xserver.waitForFinished(5000);
        }
        return false;
    }

    QString run(const QString& tool, const QStringList& arguments, int limitMs = 10000) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        process.setProcessEnvironment(env);
        process.start(tool, arguments);
        process.waitForFinished(limitMs);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // The top left of the program's visible window, once it is mapped.
    std::optional<QPoint> windowOrigin()
    {
        QElapsedTimer timer;
        timer.start();
        static const QRegularExpression position(QStringLiteral("Position: (\\d+),(\\d+)"));
        while (timer.elapsed() < kWindowLimitMs && program.state() == QProcess::Running) {
            const QString geometry = run(QStringLiteral("xdotool"),
                                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                          QStringLiteral("--name"), QStringLiteral("^Orvane$"),
                                          QStringLiteral("getwindowgeometry")});
            const auto match = position.match(geometry);
            if (match.hasMatch() && geometry.contains(QStringLiteral("1000x700")))
                return QPoint(match.captured(1).toInt(), match.captured(2).toInt());
            QThread::msleep(250);
        }
        return std::nullopt;
    }

    void clickAt(QPoint inWindow)
    {
        const QPoint at = origin + inWindow;
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
             QStringLiteral("1")});
        QThread::msleep(1000);
    }

    void keys(const QStringList& names)
    {
        run(QStringLiteral("xdotool"),
            QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("100")} + names);
        QThread::msleep(1000);
    }

    void chooseAction(int entry)
    {
        clickAt(kActionsButton);
        QStringList presses;
        for (int i = 0; i < entry; ++i)
            presses << QStringLiteral("Down");
        keys(presses << QStringLiteral("Return"));
    }

    // What the screen's QR codes hold, scrolling the dialog down a step between looks.
    QString qrOnScreen()
    {
        const QString shot = home.filePath(QStringLiteral("screen.png"));
        for (int step = 0; step < 6; ++step) {
            run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
            const QString decoded = run(QStringLiteral("zbarimg"),
                                        {QStringLiteral("-q"), QStringLiteral("--raw"), shot});
            if (!decoded.isEmpty())
                return decoded;
            const QPoint at = origin + kWindowMiddle;
            run(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
                 QStringLiteral("--repeat"), QStringLiteral("5"), QStringLiteral("--delay"), QStringLiteral("50"),
                 QStringLiteral("5")});
            QThread::msleep(500);
        }
        return {};
    }

    // The stored records of the card, read whole.
    std::vector<Json> storedRecords() const
    {
        std::vector<Json> records;
        QDirIterator it(folder("response"), {QStringLiteral("*.json")}, QDir::Files);
        while (it.hasNext())
            records.push_back(json::tryParse(readFileWhole(it.next()).toStdString()).value_or(Json()));
        return records;
    }

    QProcess xserver;
    QString display;
    QPoint origin;
};

TEST_F(WindowSmokeE2eTest, PinTypedIntoTheDialogThenATestInvoiceSignedFromTheMenuAppearsInTheWindow)
{
    if (!canRun() || !toolsPresent())
        GTEST_SKIP() << skipReason;
    ASSERT_TRUE(startXServer()) << "Xvfb did not start";
    startProgram(display);
    const auto mapped = windowOrigin();
    ASSERT_TRUE(mapped) << "no window" << programOutput();
    origin = *mapped;

    // Start-up screen, then the card is read and the local server answers.
    const Answer first = poll([&] { return request("GET", "/api/v3/status"); }, [](const Answer&) { return false; });
    ASSERT_EQ(first.status, 200) << programOutput();
    ASSERT_TRUE(first.json().value("isPinRequired", false)) << first.body;

    // The PIN row opens the PIN dialog; the fourth digit submits.
    statusCodesOnce([](const std::vector<int>& codes) { return holds(codes, 1500); });
    clickAt(kPinRow);
    run(QStringLiteral("xdotool"),
        {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("150"), QString::fromLatin1(kProgramPin)});
    const auto codes = statusCodesOnce([](const std::vector<int>& c) { return !holds(c, 1500); });
    ASSERT_FALSE(holds(codes, 1500)) << "the PIN typed into the window was not accepted" << programOutput();

    // Actions → "Create test invoice": the card signs it and it is stored.
    chooseAction(kCreateTestInvoiceEntry);
    pollUntil([&] { return !storedRecords().empty(); }, std::chrono::milliseconds(kCardEventLimitMs),
              std::chrono::milliseconds(250));
    const auto records = storedRecords();
    ASSERT_EQ(records.size(), 1u) << programOutput();
    const std::string url = records[0]["result"].value("verificationUrl", "");
    ASSERT_FALSE(url.empty()) << records[0].dump();

    // Actions → "Last device invoice": the preview shows it, QR code and all.
    chooseAction(kLastDeviceInvoiceEntry);
    EXPECT_EQ(qrOnScreen().toStdString(), url) << programOutput();

    // SIGTERM stops the program with its window in order.
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(20000));
    EXPECT_EQ(program.exitCode(), 0) << programOutput();
}

} // namespace
} // namespace orvane::test
