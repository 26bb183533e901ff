/*
 * Joins the TaxCore client and the services it needs into one working program in which only the
 * edges are simulated, and gives tests a way to set answers and read back what was sent. A request
 * runs from the service through the HTTP client and the plug-in channel into serve(), which
 * records it and looks up a route. A token fetch leaves by the secure element and the reader
 * service and ends in the same serve(). Routes, token bodies and records are shared with the test
 * under one mutex. Answers must be set before the call that needs them, and work must be drained
 * before the fixture goes.
 */
#pragma once

// The TaxCore client over a plug-in linked into the test: "httpRequest" answers from
// routes the test sets (by method and absolute address), "fetchToken" from token bodies by
// address. The card is the simulated one in-process; the token road is the program's
// CardReaderService over an in-process PC/SC; the data folder and the error log are
// temporary folders; time is virtual.
#include "../card/FakePlugin.h"

#include "card/CardReaderChannel.h"
#include "card/CardReaderService.h"
#include "card/ChannelValue.h"
#include "card/SecureElementService.h"
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/CardAudit.h"
#include "cardsim/core/TestPki.h"
#include "secure_element/Records.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorLogService.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/storage/FileService.h"
#include "services/storage/SecureStorage.h"
#include "services/storage/SecureStorageService.h"
#include "support/CardKeys.h"
#include "support/FakePcsc.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"
#include "support/SimulatorChannel.h"
#include "support/Wait.h"
#include "taxcore/HttpClientException.h"
#include "taxcore/PlatformHttpClient.h"
#include "taxcore/TaxCoreService.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::test {

// on() and onToken() put this before their paths, so a client that resolves another base address
// finds no answer there.
inline constexpr const char* kBase = "https://api.sandbox.taxcore.test";
// The host of kBase, which tests expect as the environment id and as the first half of a token's
// owner.
inline constexpr const char* kEnvironmentId = "api.sandbox.taxcore.test";
inline constexpr const char* kCardUid = "AB12CD34";
inline constexpr const char* kOtherUid = "EF56GH78";
inline constexpr const char* kCardPin = "4711";

// Given to the error log alone, which is thereby told that it is offline.
class NoNetwork final : public ConnectivityService {
public:
    Task<bool> isOnline() override { co_return false; }
};

// One "httpRequest" as the plug-in received it.
struct HttpCall {
    std::string method;
    std::string url;
    // Keeps the order in which the headers were sent; a test compares the dumped text.
    Json headers;
    Json body; // the JSON text sent, or null
};

// What the plug-in answers to one request.
struct PluginAnswer {
    // null is a successful reply with no value, unlike reply, which carries a map. stall holds the
    // request at the fake's gate and then answers 200.
    enum class Kind { reply, error, null, notImplemented, stall };
    Kind kind = Kind::reply;
    veltra::Value value; // the reply map
    std::string code;
    std::string message;

    // The body entry is a string even when empty, so status(404) still gives a complete reply map.
    static PluginAnswer status(int status, std::string body = {})
    {
        return {Kind::reply,
                veltra::Value(veltra::Map{{veltra::Value("statusCode"), veltra::Value(std::int32_t(status))},
                                          {veltra::Value("headers"), veltra::Value(veltra::Map{})},
                                          {veltra::Value("body"), veltra::Value(std::move(body))}}),
                {},
                {}};
    }
    // Takes the map as it is, so a test can leave out or mistype entries that status() fills in.
    static PluginAnswer map(veltra::Map entries) { return {Kind::reply, veltra::Value(std::move(entries)), {}, {}}; }
    static PluginAnswer error(std::string code, std::string message)
    {
        return {Kind::error, {}, std::move(code), std::move(message)};
    }
};

// A second card, of another uid, beside the one of cardKeys().
inline const CardIdentity& otherCard()
{
    // Built at the first call and kept for the whole process, so the returned reference stays
    // valid across tests.
    static const CardIdentity identity = makeCardIdentity(CardIdentityOptions{.uid = kOtherUid});
    return identity;
}

// The simulated card for operations; the program's reader service for the token road.
class TestCardRoad final : public CardChannel {
public:
    TestCardRoad(std::shared_ptr<SimulatorChannel> card, std::shared_ptr<CardReaderService> reader)
        : m_card(std::move(card)), m_tokens(std::make_shared<CardReaderChannel>(std::move(reader)))
    {
    }
    Task<std::unique_ptr<Operation>> beginOperation() override { return m_card->beginOperation(); }
    // Ends in the "fetchToken" branch of serve(), so this road does not touch the simulated card
    // or its records.
    Task<std::string> fetchToken(std::string pin, std::string url) override
    {
        return m_tokens->fetchToken(std::move(pin), std::move(url));
    }

private:
    std::shared_ptr<SimulatorChannel> m_card;
    std::shared_ptr<CardReaderChannel> m_tokens;
};

// gtest builds the fixture anew for each test. SetUp() ends with the first card inserted and its
// PIN verified, but with no token, so the service is not yet configured.
class TaxCoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(docs.isValid() && data.isValid());
        ::unsetenv("VELTRA_TIMEOUT_MS");
        // Entries are stamped from the virtual clock, which is why logged() can ask for a fixed
        // day.
        errorLog = std::make_shared<ErrorLogService>(docs.path(), std::make_shared<NoNetwork>(), scheduler,
                                                     [] { return std::optional<std::string>(); });
        // The factory holds its own shared_ptr instead of the fixture's this, so the registry
        // entry cannot dangle.
        auto log = errorLog;
        ServiceRegistry::instance().registerLazy<ErrorLogService>([log] { return log; });
        // Captures this, so no plug-in call may still be running when the fixture is destroyed;
        // TearDown() waits for that.
        fake->answer = [this](const std::string& method, const veltra::Value& arguments, VeltraReply* reply) {
            serve(method, arguments, reply);
        };
        pcsc->addReader("Reader 0");
        pcsc->insertCard("Reader 0", [](const Bytes&) { return Bytes{0x90, 0x00}; });
        // The reader gets the same channel as the HTTP client, so both kinds of call arrive at
        // serve().
        reader->setPluginChannel(channel);
        useCard(cardKeys().identity);
    }
    void TearDown() override
    {
        // The gate opens first: a stalled request would otherwise keep its worker busy and idle()
        // would not become true. The log is disposed of only after the workers that may write to
        // it have finished.
        fake->open();
        waitUntil([this] { return idle(); });
        runTask(errorLog->dispose());
        ServiceRegistry::instance().reset();
    }
    bool idle()
    {
        // Events and scheduled work run before the counts are read, because either may start new
        // work. One pass may not be enough, so callers poll this.
        QCoreApplication::processEvents();
        scheduler->flush();
        return busyProgramWorkers() == 0 && pcsc->inFlight() == 0;
    }

    // A card in the reader: read, its PIN verified, its environment prepared and loaded.
    void useCard(const CardIdentity& identity)
    {
        // A second call replaces card, simulator and secureElement, and an existing service sees
        // the new ones. A failed ASSERT here leaves only this method; a test body that called it
        // goes on.
        ApduCardConfig config;
        config.identity = identity;
        config.taxCoreKey = cardKeys().taxCoreKey;
        config.pin = kCardPin;
        card = std::make_shared<ApduCard>(config);
        card->powerOn();
        simulator = SimulatorChannel::create(card);
        secureElement = std::make_shared<SecureElementService>(std::make_shared<TestCardRoad>(simulator, reader),
                                                               nullptr, nullptr, scheduler->clock());
        // Reading comes first, as the certificate used below comes from the record. The PIN is
        // needed later too: without one in the record, a v4 token fetch fails as NOT_CONFIGURED.
        runTask(secureElement->readSecureElement());
        ASSERT_EQ(runTask(secureElement->verifyPin(kCardPin)), ResponseCode::pinOK);
        const auto certificate = secureElement->secureElement()->certificateInfo;
        // Must precede writeData(), which needs a path for this card's environment. The files in
        // turn must be written before the context is loaded from them.
        ASSERT_TRUE(
            env->prepareEnvironmentFolders(environmentIdFromCertificate(*certificate), *certificate->serialNumber));
        writeData(ConfigFileType::env, json::write(environmentParameters()));
        writeData(ConfigFileType::rates, json::write(rates(3, 20.0)));
        runTask(env->loadEnvironmentContext(RsaPublicKey{}, secureElement->secureElement()));
        // Drops the exchanges made by this preparation, so a test finds only its own.
        simulator->clearRecords();
    }

    // taxCoreApi differs from kBase, so a test can tell whether an address came from the card or
    // from here.
    static Json environmentParameters(std::string root = "https://verify.sandbox.taxcore.test/")
    {
        EnvironmentParameters p;
        p.organizationName = "Tax Office";
        p.endpoints.taxCoreApi = "https://env.sandbox.taxcore.test";
        p.endpoints.root = std::move(root);
        p.supportedLanguages = {"sr-Cyrl-RS", "en-US"};
        return p.toJson();
    }
    // A list of one tax-rate group.
    static Json rates(long long groupId, double rate)
    {
        // Valid from January 2024, before the virtual day of 1 May 2024. rates(3, 20.0) gives
        // group 3 with one category, VAT, whose label A stands at 20.
        TaxRateGroup group;
        group.validFrom = *DateTime::parse("2024-01-01T00:00:00");
        group.groupId = groupId;
        group.taxCategories = {TaxCategory{"VAT", 0, 1, {TaxRate{"A", rate}}}};
        return Json::array({group.toJson()});
    }

    // Precondition: dataFile() has a path for this kind, as after useCard(); the optional is
    // dereferenced unchecked.
    QString dataPath(ConfigFileType kind) const { return *env->dataFile(kind); }
    void writeData(ConfigFileType kind, const std::string& text)
    {
        // Truncates, so writing "" leaves an empty file, which tests use to take the environment's
        // address away.
        QFile file(dataPath(kind));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(text));
    }
    std::string readData(ConfigFileType kind) const
    {
        QFile file(dataPath(kind));
        // The marker keeps a file that cannot be opened apart from an empty one, which gives "".
        if (!file.open(QIODevice::ReadOnly))
            return "<missing>";
        return file.readAll().toStdString();
    }

    // The client configured as a token would configure it.
    void configure(const std::string& token = "v3-token")
    {
        // Expires a day after virtual now, well outside the margin at which a token counts as
        // expired.
        runTask(service->configureWithToken(AuthToken{token, "2024-05-02T10:00:00"}));
    }
    void on(const std::string& method, const std::string& path, PluginAnswer answer)
    {
        std::lock_guard lock(mutex);
        routes[method + " " + kBase + path] = std::move(answer);
    }
    void onToken(const std::string& path, const std::string& body) { onTokenAt(kBase + path, body); }
    // Takes the absolute address, for hosts other than kBase.
    void onTokenAt(const std::string& url, const std::string& body)
    {
        std::lock_guard lock(mutex);
        tokenBodies[url] = body;
    }
    std::vector<HttpCall> calls()
    {
        // Returns a copy, oldest first, so the test can read it while further requests are
        // recorded. Requests without a route are included.
        std::lock_guard lock(mutex);
        return httpCalls;
    }
    std::vector<std::string> tokenUrls()
    {
        // Refused fetches are listed too, as serve() records the address before it looks for a
        // body.
        std::lock_guard lock(mutex);
        return fetchedTokens;
    }

    // Today's error-log entries once at least `expected` are there.
    std::vector<ErrorLogEntry> logged(std::size_t expected)
    {
        DateRange today{*DateTime::parse("2024-05-01T00:00:00"), *DateTime::parse("2024-05-01T23:59:59")};
        std::vector<ErrorLogEntry> found;
        // Each poll reads the log afresh. The result may hold more entries than expected, so
        // callers check the size; logged(0) is content with the first read.
        waitUntil([&] {
            found = runTask(errorLog->getEntries(today));
            return found.size() >= expected;
        });
        return found;
    }
    // Lets spawned work (error-log writes, token saves) run.
    void settle()
    {
        waitUntil([this] { return idle(); });
    }

    // Runs the task to its end and gives the text of what it raised. A task that succeeds is
    // marked as a failure of the test and yields "".
    template <typename T>
    static std::string failureOf(Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    // The order of these members matters: initialisers below use members above them, and
    // destruction runs in reverse, so the folders outlive the services that write to them.
    QTemporaryDir docs;
    QTemporaryDir data;
    std::shared_ptr<ManualScheduler> scheduler = ManualScheduler::create();
    std::shared_ptr<ErrorLogService> errorLog;
    std::shared_ptr<FakePlugin> fake = std::make_shared<FakePlugin>();
    std::shared_ptr<PluginChannel> channel = channelOver(fake);
    std::shared_ptr<FakePcsc> pcsc = std::make_shared<FakePcsc>();
    std::shared_ptr<SecureStorage> secureStorage = std::make_shared<SecureStorage>(
        std::make_shared<MemorySecretStore>(), scheduler, [](std::string_view, std::string_view, std::string_view) {});
    std::shared_ptr<SecureStorageService> storage = std::make_shared<SecureStorageService>(secureStorage);
    std::shared_ptr<CardReaderService> reader = std::make_shared<CardReaderService>(
        pcsc, scheduler, [s = storage] { return s; },
        [s = scheduler] {
        // Turns virtual time into a steady_clock point, so the reader's time moves only when the
        // test moves it.
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(s->clock().nowUtc().epochMicros()));
        });
    std::shared_ptr<EnvService> env = EnvService::create(
        std::make_shared<FileService>(data.path()), scheduler,
        [](std::optional<std::string>) -> Task<std::string> { co_return std::string("01-0001-12345678"); });
    // These three are empty until useCard() fills them.
    std::shared_ptr<ApduCard> card;
    std::shared_ptr<SimulatorChannel> simulator;
    std::shared_ptr<SecureElementService> secureElement;
    std::shared_ptr<PlatformHttpClient> client = std::make_shared<PlatformHttpClient>(channel, scheduler);
    // The lambdas read the fixture's members at each call, so a swapped card reaches this service
    // without rebuilding it.
    std::shared_ptr<TaxCoreService> service = std::make_shared<TaxCoreService>(
        client,
        TaxCoreService::Collaborators{[this] { return secureElement; }, [this] { return env; },
                                      [this] { return storage; }, nullptr, &scheduler->clock()});

private:
    void serve(const std::string& method, const veltra::Value& arguments, VeltraReply* reply)
    {
        const Json args = fromChannelValue(arguments);
        // Stands when no route matches, so a forgotten on() shows up as a 404.
        PluginAnswer answer = PluginAnswer::status(404);
        if (method == "fetchToken") {
            std::lock_guard lock(mutex);
            const std::string url = args.value("url", "");
            fetchedTokens.push_back(url);
            const auto body = tokenBodies.find(url);
            if (body == tokenBodies.end())
                return replyError(reply, "SMART_CARD_ERROR", "HTTP 404");
            return replySuccess(reply, veltra::Value(body->second));
        }
        {
            // The lock ends with this block, before the answer is given; a stalled request would
            // otherwise hold it and block on() and calls().
            std::lock_guard lock(mutex);
            HttpCall call{args.value("method", ""), args.value("url", ""), args.value("headers", Json()),
                          args.value("body", Json())};
            httpCalls.push_back(call);
            const auto route = routes.find(call.method + " " + call.url);
            if (route != routes.end())
                answer = route->second;
        }
        switch (answer.kind) {
        case PluginAnswer::Kind::reply:
            return replySuccess(reply, answer.value);
        case PluginAnswer::Kind::error:
            return replyError(reply, answer.code.c_str(), answer.message);
        case PluginAnswer::Kind::null:
            return replySuccess(reply, veltra::Value());
        case PluginAnswer::Kind::notImplemented:
            return reply->notImplemented(reply);
        case PluginAnswer::Kind::stall:
            fake->waitAtGate();
            return replySuccess(reply, PluginAnswer::status(200).value);
        }
    }

    // Guards the four containers below. Declared last, they are destroyed first, which is why
    // serve() must be idle by then.
    std::mutex mutex;
    std::map<std::string, PluginAnswer> routes;
    std::map<std::string, std::string> tokenBodies;
    std::vector<HttpCall> httpCalls;
    std::vector<std::string> fetchedTokens;
};

} // namespace orvane::test
