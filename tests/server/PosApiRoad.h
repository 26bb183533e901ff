#pragma once

// The POS API handler over the invoice road in one process (FiscalRoad): the middlewares,
// the root router and every controller, current and legacy, as the program builds them.

#include "server/InvoiceController.h"
#include "server/Middleware.h"
#include "server/PosApi.h"
#include "server/RootRouter.h"
#include "server/StatusController.h"

#include "async/Files.h"
#include "base/Json.h"
#include "fiscal/InvoiceResult.h"
#include "support/FiscalRoad.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

class SilentCrashReports final : public CrashReportSink {
public:
    Task<> captureException(std::exception_ptr, std::string, Json) override { co_return; }
    Task<> captureMessage(std::string, Json) override { co_return; }
    Task<> addBreadcrumb(HttpBreadcrumb) override { co_return; }
};

class RoadPinEntry final : public PinEntry {
public:
    explicit RoadPinEntry(std::shared_ptr<Initializer> initializer) : m_initializer(std::move(initializer)) {}
    Task<ResponseCode> initializeWithPin(const std::string& pin) override
    {
        auto entering = m_initializer->initializeWithPin(pin);
        co_return co_await entering;
    }

private:
    std::shared_ptr<Initializer> m_initializer;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a test expects of an answer, all of it.
struct Answer {
    int status = 200;
    std::optional<std::string> contentType;
    std::optional<std::string> requestId;
    std::string body;
};

inline void expectAnswer(const http::Response& actual, const Answer& expected, const std::string& label)
{
    EXPECT_EQ(actual.status, expected.status) << label;
    EXPECT_EQ(actual.headers.get("Content-Type"), expected.contentType) << label;
    EXPECT_EQ(actual.headers.get("RequestId"), expected.requestId) << label;
    EXPECT_EQ(actual.body, expected.body) << label;
}

inline std::string errorBody(const std::string& message, const std::string& property, const std::string& error)
{
    Json body = Json::object();
    body["message"] = message;
    body["modelState"] = Json::array({Json{{"property", property}, {"errors", Json::array({error})}}});
    return json::write(body);
}

// The fixture's services behind the POS API handler, as the program builds it.
struct PosApiRoad {
    PosApiRoad()
    {
        StatusController::Collaborators status;
        status.env = [this] { return road.env; };
        status.secureElement = [this] { return road.secureElement; };
        status.pinEntry = [this] {
            return std::static_pointer_cast<PinEntry>(std::make_shared<RoadPinEntry>(road.initializer));
        };
        status.storageFault = [this] { return storageFault(); };
        InvoiceController::Collaborators invoices;
        invoices.env = [this] { return road.env; };
        invoices.invoices = [this] { return road.invoices; };
        handler = withMiddlewares(handlerOf(createRootRouter(
                                      posApiRoutes(status, invoices, std::make_shared<DocsRouteHandler>(docs.path())))),
                                  {std::make_shared<SilentCrashReports>(), &Clock::system()});
    }

    http::Response call(const std::string& method, const std::string& path, const HeaderList& headers = {},
                        const std::string& body = {})
    {
        http::Request request;
        request.method = method;
        request.path = path;
        request.target = path;
        for (const auto& [name, value] : headers)
            request.headers.add(name, value);
        request.body = body;
        return runTask(handler(request));
    }

    // A card read with its environment files on disk, its PIN not yet entered.
    void configured()
    {
        road.writeEnvironmentFiles();
        runTask(road.initializer->initCard());
    }

    // The stored result of a request id in the form the POS API answers it.
    Json storedRecord(const std::string& requestId) const
    {
        const QString path = road.folder(DataType::response) + QLatin1Char('/') + QString::fromStdString(requestId)
            + QStringLiteral(".json");
        return *json::tryParse(readFileWhole(path).toStdString());
    }
    std::string storedResultBody(const std::string& requestId) const
    {
        return json::write(SignedInvoiceRecord::fromJson(storedRecord(requestId)).result.toApiJson());
    }

    FiscalRoad road;
    // What the status routes take as the storage fault: the invoice service's, unless a
    // test puts another in its place.
    std::function<std::optional<ResponseCode>()> storageFault = [this] { return road.invoices->storageFault(); };
    QTemporaryDir docs;
    http::Handler handler;
};

} // namespace orvane::test
