/*
 * Assembles the routes the local server answers from and serves the documentation files.
 * posApiRoutes() builds the controllers' routers and createRootRouter() mounts them; the first
 * match answers, so the order of mounting decides which route wins. The same invoice and status
 * routers serve both v3 and v4, and only the tag set by the mount's wrapper tells a handler the
 * version. Documentation requests end in DocsRouteHandler, whose requests share one cache of file
 * texts.
 */
#include "server/RootRouter.h"

#include "base/Errors.h"
#include "server/legacy/V2InvoiceController.h"
#include "server/legacy/V2Router.h"
#include "server/legacy/V2StatusController.h"

#include <QDebug>
#include <QFile>

#include <stdexcept>

namespace orvane {
namespace {

http::Response docsAnswer(std::string body, const char* contentType)
{
    return http::Response::text(200, std::move(body), contentType);
}

} // namespace

Task<http::Response> RootController::getRoot(const http::Request&)
{
    co_return http::Response::text(200, root_text::kRootAnswer);
}

std::shared_ptr<const Router> RootController::router()
{
    auto router = std::make_shared<Router>();
    router->get("/", &RootController::getRoot, {200});
    return router;
}

Task<http::Response> pageNotFound(const http::Request&)
{
    co_return http::Response::text(404, route_text::kPageNotFound);
}

DocsRouteHandler::DocsRouteHandler(QString assetFolder) : m_folder(std::move(assetFolder))
{
}

std::string DocsRouteHandler::load(const std::string& asset)
{
    // Only a successful read is stored: a failed one throws and the next request tries the file
    // again, while a file changed after its first read is not noticed.
    if (const auto it = m_cache.find(asset); it != m_cache.end())
        return it->second;
    QFile file(m_folder + QStringLiteral("/") + QString::fromStdString(asset));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.fileName().toStdString() + ": " + file.errorString().toStdString());
    std::string text = file.readAll().toStdString();
    m_cache.emplace(asset, text);
    return text;
}

Task<http::Response> DocsRouteHandler::handle(const http::Request& request)
{
    const auto it = request.parameters.find("path");
    const std::string path = it == request.parameters.end() ? std::string() : it->second;
    // The inner parentheses make a std::string first; without them two character pointers would be
    // added, which does not compile.
    qDebug().noquote() << QString::fromStdString(docs_text::kRequestedPath + ("\"" + path + "\""));
    if (path == docs_text::kOpenApiName) {
        try {
            http::Response response = docsAnswer(load(docs_text::kOpenApiAsset), docs_text::kYamlContentType);
            response.headers.set(docs_text::kAllowOrigin, "*");
            co_return response;
        } catch (const std::exception& e) {
            qWarning().noquote() << QString::fromStdString(docs_text::kOpenApiLoadFailed + std::string(e.what()));
        }
        co_return http::Response::text(404, docs_text::kOpenApiNotFound);
    }
    // Any other path gets the index page: "/docs" arrives here as "/" with an empty path,
    // "/docs/guide" as "guide", and both answer index.html.
    try {
        co_return docsAnswer(load(docs_text::kIndexAsset), docs_text::kHtmlContentType);
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(docs_text::kIndexLoadFailed + std::string(e.what()));
    }
    co_return http::Response::text(404, docs_text::kIndexNotFound);
}

std::shared_ptr<const Router> createDocsRouter(std::shared_ptr<DocsRouteHandler> docs)
{
    if (!docs)
        throw ArgumentError("No documentation handler");
    auto router = std::make_shared<Router>();
    // The captured pointer keeps the handler, and so its cache, alive as long as the router; the
    // returned task still uses both after this lambda has returned.
    router->all("/<path|.*>", [docs](const http::Request& request) { return docs->handle(request); }, {200, 404});
    return router;
}

RootRoutes posApiRoutes(const StatusController::Collaborators& status, const InvoiceController::Collaborators& invoices,
                        std::shared_ptr<DocsRouteHandler> docs)
{
    RootRoutes routes;
    routes.statusRouter = std::make_shared<StatusController>(status)->router();
    routes.invoiceRouter = std::make_shared<InvoiceController>(invoices)->router();
    routes.legacyRouter = createV2Router(std::make_shared<V2InvoiceController>(invoices),
                                         std::make_shared<V2StatusController>(status));
    routes.docs = std::move(docs);
    return routes;
}

void mountPosProtocol(Router& root, const std::string& prefix, PosProtocol protocol, const RootRoutes& routes)
{
    root.mount(prefix, routes.invoiceRouter, posProtocolWrapper(protocol));
    root.mount(prefix, routes.statusRouter, posProtocolWrapper(protocol));
}

std::shared_ptr<const Router> createRootRouter(const RootRoutes& routes)
{
    auto root = std::make_shared<Router>();
    // The prefix "/" takes every path that starts with it, but this router knows only GET "/", so
    // other requests fall through to the mounts below.
    root->mount("/", RootController::router());
    mountPosProtocol(*root, "/api/v3/", PosProtocol::v3, routes);
    mountPosProtocol(*root, "/api/v4/", PosProtocol::v4, routes);
    // After both versions: a path under "/api/v3/" or "/api/v4/" that they do not know
    // falls through the legacy routes, which do not match it either.
    if (routes.legacyRouter)
        root->mount("/api/", routes.legacyRouter);
    root->mount("/docs", createDocsRouter(routes.docs));
    // Must stay last: it takes any method, so a route added after it would not be reached. Its 404
    // also covers a POST to "/".
    root->all("/<ignored|.*>", &pageNotFound, {404});
    return root;
}

} // namespace orvane
