#pragma once

#include "async/Async.h"
#include "fiscal/Enums.h"
#include "http/Handler.h"
#include "http/HttpMessage.h"
#include "server/InvoiceController.h"
#include "server/Router.h"
#include "server/StatusController.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

namespace docs_text {
inline constexpr const char* kOpenApiName = "openapi.yaml";
inline constexpr const char* kOpenApiAsset = "docs/openapi.yaml";
inline constexpr const char* kIndexAsset = "docs/index.html";
inline constexpr const char* kYamlContentType = "application/x-yaml";
inline constexpr const char* kHtmlContentType = "text/html";
inline constexpr const char* kAllowOrigin = "Access-Control-Allow-Origin";
inline constexpr const char* kRequestedPath = "DocsRouteHandler: Requested path: ";
inline constexpr const char* kOpenApiLoadFailed = "DocsRouteHandler: Failed to load openapi.yaml: ";
inline constexpr const char* kIndexLoadFailed = "DocsRouteHandler: Failed to load index.html: ";
inline constexpr const char* kOpenApiNotFound = "openapi.yaml not found";
inline constexpr const char* kIndexNotFound = "index.html not found";
} // namespace docs_text

namespace root_text {
inline constexpr const char* kRootAnswer = "OK";
} // namespace root_text

struct RootController {
    RootController() = delete;
    // GET "/": 200 "OK".
    static Task<http::Response> getRoot(const http::Request& request);
    static std::shared_ptr<const Router> router();
};

// 404 "Page not found".
Task<http::Response> pageNotFound(const http::Request& request);

// The API documentation: the assets "docs/openapi.yaml" and "docs/index.html" below the
// folder given at construction, each read once and kept.
class DocsRouteHandler final {
public:
    explicit DocsRouteHandler(QString assetFolder);
    Task<http::Response> handle(const http::Request& request);

private:
    // The asset's text, from the cache or the file; a runtime_error when it cannot be read.
    std::string load(const std::string& asset);

    QString m_folder;
    std::map<std::string, std::string> m_cache;
};

// All methods "/<path|.*>" to the handler.
std::shared_ptr<const Router> createDocsRouter(std::shared_ptr<DocsRouteHandler> docs);

struct RootRoutes {
    std::shared_ptr<const Router> invoiceRouter;
    std::shared_ptr<const Router> statusRouter;
    std::shared_ptr<DocsRouteHandler> docs;
    // The legacy API (createV2Router); not mounted when absent.
    std::shared_ptr<const Router> legacyRouter;
};

// The controllers' routes over their collaborators, the legacy API's among them, and the
// documentation that `docs` reads.
RootRoutes posApiRoutes(const StatusController::Collaborators& status, const InvoiceController::Collaborators& invoices,
                        std::shared_ptr<DocsRouteHandler> docs);

// Mounts the invoice router, then the status router, under the prefix, each request
// tagged with the protocol.
void mountPosProtocol(Router& root, const std::string& prefix, PosProtocol protocol, const RootRoutes& routes);

// The routes of the local POS API in their order: root, v3, v4, legacy, documentation,
// catch-all.
std::shared_ptr<const Router> createRootRouter(const RootRoutes& routes);

} // namespace orvane
