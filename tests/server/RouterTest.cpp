/*
 * Checks request routing from a single pattern up to the assembled root router. Most routes are
 * stub handlers that write their own name, the captured parameters and the POS protocol into the
 * body, so comparing one string shows which route ran and what it received. The first tests take
 * patterns, prefixes, route order, mounts, route listing and protocol tags one at a time. The
 * RootRouterTest fixture then puts stub route groups and a real docs handler behind the
 * lower-casing middleware and sends whole requests through them.
 */
#include "server/Router.h"
#include "server/Middleware.h"
#include "server/RootRouter.h"

#include "base/Errors.h"
#include "support/RunTask.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::runTask;

// Path and target are the same because these requests have no query. routePath stays unset, as the
// router fills it in.
http::Request requestOf(std::string method, std::string path)
{
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    return r;
}

// Answers "<name> <parameters> <protocol>", so a test sees which route took the request.
Task<http::Response> echo(std::string name, const http::Request& request)
{
    // The name is a by-value parameter and lives in the coroutine frame. The request is a
    // reference, so the caller has to keep it alive until the task has finished.
    std::string text = name;
    for (const auto& [key, value] : request.parameters)
        text += " " + key + "=" + value;
    // A request without a tag reads as v3, so " v3" in a body can also mean that no wrapper ran.
    text += posProtocolOf(request) == PosProtocol::v4 ? " v4" : " v3";
    co_return http::Response::text(200, text);
}

// The handler copies the name into each call, so it can be called repeatedly and outlives the
// string it was made from.
http::Handler echoing(std::string name)
{
    return [name](const http::Request& request) { return echo(name, request); };
}

// Runs the routing to its end before returning, so a temporary request may be passed. nullopt
// means that no route took it, which is different from a route answering 404.
std::optional<http::Response> routeOnce(const Router& router, const http::Request& request)
{
    return runTask(router.route(request));
}

// A plain <name> takes exactly one non-empty segment. <name|expression> takes whatever its
// expression allows, including slashes or nothing at all. The other text is literal, so the dot in
// /a.b does not match an X.
TEST(RoutePatternTest, MatchesWholePathsAndCollectsParameters)
{
    struct Case {
        const char* pattern;
        const char* path;
        // nullopt is no match; an empty map is a match without parameters.
        std::optional<std::map<std::string, std::string>> expected;
    };
    using Params = std::map<std::string, std::string>;
    // In the case of /k/12/34 the group inside y's expression adds no parameter of its own, and y
    // gets the whole 12/34. /k/1a fails because the expression has to cover the segment to its
    // end.
    const std::vector<Case> cases = {
        {"/", "/", Params{}},
        {"/", "/x", std::nullopt},
        {"/invoices/last", "/invoices/last", Params{}},
        {"/invoices/last", "/invoices/last/", std::nullopt},
        {"/invoices/<invoiceId>", "/invoices/abc-1", Params{{"invoiceId", "abc-1"}}},
        {"/invoices/<invoiceId>", "/invoices/a/b", std::nullopt},
        {"/invoices/<invoiceId>", "/invoices/", std::nullopt},
        {"/<path|.*>", "/", Params{{"path", ""}}},
        {"/<path|.*>", "/a/b.yaml", Params{{"path", "a/b.yaml"}}},
        {"/a.b", "/aXb", std::nullopt},
        {"/<x>/<y|[0-9]+(/[0-9]+)?>", "/k/12/34", Params{{"x", "k"}, {"y", "12/34"}}},
        {"/<x>/<y|[0-9]+>", "/k/1a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RoutePattern(c.pattern).match(c.path), c.expected) << c.pattern << " " << c.path;
    // A malformed pattern is refused when it is built, so a bad route shows at start-up and not at
    // the first request.
    EXPECT_THROW(RoutePattern("/<open"), ArgumentError);
    EXPECT_THROW(RoutePattern("/<x|(>"), ArgumentError);
}

// Gives the path as the mounted router sees it, beginning with a slash, or nullopt when the path
// lies outside the prefix.
TEST(RouterTest, RelativePathOfAMount)
{
    struct Case {
        const char* prefix;
        const char* path;
        std::optional<std::string> expected;
    };
    // A prefix with a final slash needs that slash in the path, so /api/v3 is outside /api/v3/. A
    // prefix without one also takes its own bare path, as /docs gives "/". Both stop at segment
    // borders: /api/v30/status and /docsx do not match.
    const std::vector<Case> cases = {
        {"/", "/", "/"},
        {"/", "/api/v3/status", "/api/v3/status"},
        {"/api/v3/", "/api/v3/status", "/status"},
        {"/api/v3/", "/api/v3/", "/"},
        {"/api/v3/", "/api/v3", std::nullopt},
        {"/api/v3/", "/api/v30/status", std::nullopt},
        {"/docs", "/docs", "/"},
        {"/docs", "/docs/", "/"},
        {"/docs", "/docs/a/b", "/a/b"},
        {"/docs", "/docsx", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Router::relativePath(c.prefix, c.path), c.expected) << c.prefix << " " << c.path;
}

TEST(RouterTest, TriesRoutesInOrderByMethodAndPattern)
{
    Router router;
    // Registering the same path twice is allowed. The earlier route wins, and it answers HEAD as
    // well as GET.
    router.get("/same", echoing("first"));
    router.get("/same", echoing("second"));
    router.post("/posted", echoing("post"));
    router.all("/any", echoing("any"));
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> body;
    };
    const std::vector<Case> cases = {
        {"GET", "/same", "first v3"},   {"HEAD", "/same", "first v3"},     {"POST", "/same", std::nullopt},
        {"POST", "/posted", "post v3"}, {"GET", "/posted", std::nullopt},  {"HEAD", "/posted", std::nullopt},
        {"DELETE", "/any", "any v3"},   {"GET", "/nothing", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = routeOnce(router, requestOf(c.method, c.path));
        // Turns a missing answer into nullopt before the body is read, so an unmatched route fails
        // the comparison instead of dereferencing an empty optional.
        EXPECT_EQ(answer ? std::optional<std::string>(answer->body) : std::nullopt, c.body) << c.method << c.path;
    }
}

TEST(RouterTest, MountFallsThroughAndWrapsTheRequest)
{
    auto inner = std::make_shared<Router>();
    inner->get("/known", echoing("inner"));
    // Shows both paths inside a mount: routePath is what follows the prefix, /where, while path
    // keeps the full /p/where.
    inner->get("/where", [](const http::Request& r) -> Task<http::Response> {
        co_return http::Response::text(200, r.routePath + " " + r.path);
    });
    Router outer;
    outer.mount("/p/", inner, posProtocolWrapper(PosProtocol::v4));
    // Lies under the mount's prefix but is registered after it, so it is reached only if the mount
    // passes on a request it has no route for.
    outer.get("/p/unknown", echoing("after"));

    EXPECT_EQ(routeOnce(outer, requestOf("GET", "/p/known"))->body, "inner v4");
    // The v3 matters: the v4 tag set for the mount must not stay on the request once the mount has
    // declined it.
    EXPECT_EQ(routeOnce(outer, requestOf("GET", "/p/unknown"))->body, "after v3");
    EXPECT_EQ(routeOnce(outer, requestOf("GET", "/p/where"))->body, "/where /p/where");
    EXPECT_FALSE(routeOnce(outer, requestOf("GET", "/p/other")));
    EXPECT_THROW(outer.mount("p/", inner), ArgumentError);

    // The router is moved into the handler, so outer must not be used after this line. handlerOf
    // is what turns "no route" into the 404 answer.
    const http::Handler handler = handlerOf(std::make_shared<Router>(std::move(outer)));
    const http::Response missing = runTask(handler(requestOf("GET", "/p/other")));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Page not found");
}

// The listing flattens mounts: /api/v3/ and /pin join with a single slash, and an inner router
// mounted twice is listed under both prefixes. A route added with all() has an empty method, hence
// the leading space in the last entry. The number is the count of declared statuses, 0 where none
// were given.
TEST(RouterTest, ListsTheRoutesWithTheMountsPrefixes)
{
    auto inner = std::make_shared<Router>();
    inner->post("/pin", echoing("pin"), {200, kAnyCodeStatus});
    inner->get("/<rest|.*>", echoing("rest"));
    Router outer;
    outer.get("/", echoing("root"), {200});
    outer.mount("/api/v3/", inner);
    outer.mount("/docs", inner);
    outer.all("/<ignored|.*>", echoing("none"), {404});

    std::vector<std::string> listed;
    for (const RouteInfo& route : outer.routes())
        listed.push_back(route.method + " " + route.pattern + " " + std::to_string(route.statuses.size()));
    EXPECT_EQ(listed,
              (std::vector<std::string>{"GET / 1", "POST /api/v3/pin 2", "GET /api/v3/<rest|.*> 0", "POST /docs/pin 2",
                                        "GET /docs/<rest|.*> 0", " /<ignored|.*> 1"}));
}

// A status passes if it is declared outright, or if kAnyCodeStatus is declared and some response
// code maps to it.
TEST(RouterTest, DeclaredStatusesOfARoute)
{
    const struct {
        RouteStatuses declared;
        int status;
        bool answers;
    } cases[] = {
        {{200, 404}, 404, true},
        {{200, 404}, 500, false},
        {{200, kAnyCodeStatus}, 502, true},  // the status of 2500
        {{200, kAnyCodeStatus}, 428, true},  // the status of 1400
        {{200, kAnyCodeStatus}, 404, false}, // no code has it
        {{}, 418, true},                     // nothing declared, nothing checked
    };
    for (const auto& c : cases)
        EXPECT_EQ(routeAnswers(c.declared, c.status), c.answers) << c.status;
}

TEST(RouterTest, PosProtocolOfARequest)
{
    http::Request r = requestOf("GET", "/");
    EXPECT_EQ(posProtocolOf(r), PosProtocol::v3);
    // The wrapper changes the request in place, and wrapping again replaces the tag instead of
    // adding a second one.
    posProtocolWrapper(PosProtocol::v4)(r);
    EXPECT_EQ(r.context.at("orvane.posProtocol"), "v4");
    EXPECT_EQ(posProtocolOf(r), PosProtocol::v4);
    posProtocolWrapper(PosProtocol::v3)(r);
    EXPECT_EQ(posProtocolOf(r), PosProtocol::v3);
}

// Stub groups stand in for the controllers, so these tests cover the prefixes, the order and the
// tagging of createRootRouter and not the controllers' answers. The docs handler is real and reads
// from a temporary folder.
class RootRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(assets.isValid());
        // Opening a QFile for writing does not create folders, so docs has to exist before write()
        // is called.
        QDir(assets.path()).mkpath(QStringLiteral("docs"));
        write("docs/openapi.yaml", "openapi: 3.0.0\n");
        write("docs/index.html", "<html>docs</html>");

        auto invoices = std::make_shared<Router>();
        invoices->post("/invoices", echoing("createInvoice"));
        // Has to come before the <invoiceId> route, which would otherwise take "last" as an id.
        invoices->get("/invoices/last", echoing("getLastInvoice"));
        invoices->get("/invoices/<invoiceId>", echoing("getInvoiceByRefNumber"));
        auto status = std::make_shared<Router>();
        status->post("/pin", echoing("verifyPin"));
        status->get("/status", echoing("getStatus"));
        status->get("/attention", echoing("getAttention"));
        status->get("/environment-parameters", echoing("getEnvironmentParameters"));
        // The legacy routes carry no protocol tag.
        const auto untagged = [](std::string name) -> http::Handler {
            // The coroutine reads the name from the closure and not from its own frame, so the
            // handler must outlive the task. The fixture's handler member ensures that.
            return [name](const http::Request& r) -> Task<http::Response> {
                co_return http::Response::text(200, name + (r.context.contains("orvane.posProtocol") ? " tagged" : ""));
            };
        };
        auto legacy = std::make_shared<Router>();
        legacy->post("/sign/signinvoice", untagged("signInvoice"));
        legacy->post("/status/getstatus", untagged("getStatus"));
        legacy->get("/configuration/getconfiguration", untagged("getConfiguration"));
        docs = std::make_shared<DocsRouteHandler>(assets.path());
        // The path is lower-cased before routing, as in the server's pipeline.
        handler = lowercasePathMiddleware(handlerOf(createRootRouter({invoices, status, docs, legacy})));
    }
    // A failed ASSERT leaves only this function; SetUp carries on. The file is flushed and closed
    // when the QFile goes out of scope.
    void write(const char* name, const char* text)
    {
        QFile file(assets.path() + QStringLiteral("/") + QString::fromUtf8(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    http::Response send(const char* method, const char* path) { return runTask(handler(requestOf(method, path))); }

    QTemporaryDir assets;
    std::shared_ptr<DocsRouteHandler> docs;
    http::Handler handler;
};

TEST_F(RootRouterTest, ResolvesEveryFamily)
{
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
        const char* contentType;
    };
    constexpr const char* kText = "text/plain; charset=utf-8";
    // Captured ids arrive in lower case, ABC as abc, because the path is lowered before matching.
    // Legacy routes answer under /api but not under /api/v3, and their bodies show no tag. Below
    // /docs any method and any unknown name gives the index page, while /docsx is outside.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "OK", kText},
        {"HEAD", "/", 200, "OK", kText},
        {"POST", "/api/v3/invoices", 200, "createInvoice v3", kText},
        {"GET", "/api/v4/invoices/last", 200, "getLastInvoice v4", kText},
        {"GET", "/api/v4/invoices/ABC", 200, "getInvoiceByRefNumber invoiceId=abc v4", kText},
        {"GET", "/api/v3/invoices/X-1", 200, "getInvoiceByRefNumber invoiceId=x-1 v3", kText},
        {"GET", "/API/V3/Status", 200, "getStatus v3", kText},
        {"GET", "/api/v4/status", 200, "getStatus v4", kText},
        {"POST", "/api/v4/pin", 200, "verifyPin v4", kText},
        {"GET", "/api/v3/attention", 200, "getAttention v3", kText},
        {"GET", "/api/v3/environment-parameters", 200, "getEnvironmentParameters v3", kText},
        {"GET", "/api/v3/invoices", 404, "Page not found", kText},
        {"POST", "/api/v3/status", 404, "Page not found", kText},
        {"GET", "/api/v3", 404, "Page not found", kText},
        {"GET", "/api/v3/", 404, "Page not found", kText},
        {"GET", "/api/v5/status", 404, "Page not found", kText},
        {"GET", "/status", 404, "Page not found", kText},
        {"POST", "/api/sign/signinvoice", 200, "signInvoice", kText},
        {"POST", "/API/Sign/SignInvoice", 200, "signInvoice", kText},
        {"POST", "/api/status/getstatus", 200, "getStatus", kText},
        {"GET", "/api/configuration/getconfiguration", 200, "getConfiguration", kText},
        {"GET", "/api/sign/signinvoice", 404, "Page not found", kText},
        {"POST", "/api/v3/sign/signinvoice", 404, "Page not found", kText},
        {"POST", "/api/v3/unknown", 404, "Page not found", kText},
        {"DELETE", "/nowhere/at/all", 404, "Page not found", kText},
        {"GET", "/docs", 200, "<html>docs</html>", "text/html"},
        {"GET", "/docs/", 200, "<html>docs</html>", "text/html"},
        {"POST", "/docs/anything", 200, "<html>docs</html>", "text/html"},
        {"GET", "/docs/OPENAPI.YAML", 200, "openapi: 3.0.0\n", "application/x-yaml"},
        {"GET", "/Docs/OpenAPI.yaml", 200, "openapi: 3.0.0\n", "application/x-yaml"},
        {"GET", "/docsx", 404, "Page not found", kText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const http::Response r = send(c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("Content-Type"), std::optional<std::string>(c.contentType));
    }
    // Only the YAML document may be read from other origins; the index page carries no such
    // header.
    EXPECT_EQ(send("GET", "/docs/openapi.yaml").headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(send("GET", "/docs").headers.contains("Access-Control-Allow-Origin"));
}

TEST_F(RootRouterTest, DocumentsAreReadOnceAndMissingOnesAnswer404)
{
    // These two requests load the documents and have to come before the files are removed.
    EXPECT_EQ(send("GET", "/docs/openapi.yaml").status, 200);
    EXPECT_EQ(send("GET", "/docs").status, 200);
    // Fatal on failure, since with the file still on disk the checks below would prove nothing
    // about the kept copy.
    ASSERT_TRUE(QFile::remove(assets.path() + QStringLiteral("/docs/openapi.yaml")));
    ASSERT_TRUE(QFile::remove(assets.path() + QStringLiteral("/docs/index.html")));
    EXPECT_EQ(send("GET", "/docs/openapi.yaml").body, "openapi: 3.0.0\n");
    EXPECT_EQ(send("GET", "/docs/index.html").body, "<html>docs</html>");

    DocsRouteHandler empty(assets.path() + QStringLiteral("/missing"));
    http::Request yaml = requestOf("GET", "/docs/openapi.yaml");
    // The handler is called without a router here, so the parameter a route would capture is set
    // by hand. Without it, as in the request further down, the handler looks for the index page.
    yaml.parameters["path"] = "openapi.yaml";
    const http::Response noYaml = runTask(empty.handle(yaml));
    EXPECT_EQ(noYaml.status, 404);
    EXPECT_EQ(noYaml.body, "openapi.yaml not found");
    const http::Response noIndex = runTask(empty.handle(requestOf("GET", "/docs")));
    EXPECT_EQ(noIndex.status, 404);
    EXPECT_EQ(noIndex.body, "index.html not found");
}

} // namespace
} // namespace orvane
