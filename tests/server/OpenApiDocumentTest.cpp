// docs/openapi.yaml against the routes the server really has: every route of the root
// router, as the program builds it, is an operation of the document with the same statuses,
// and the document has no operation that no route serves.
#include "server/RootRouter.h"

#include "base/Json.h"

#include <gtest/gtest.h>
#include <yaml.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

// The node and everything below it; scalars as texts.
Json toJson(yaml_document_t& document, const yaml_node_t* node)
{
    // libyaml returns null for an unknown node id and for the root of an empty document, so an
    // empty text fails here too.
    if (!node)
        throw std::runtime_error("dangling YAML node");
    switch (node->type) {
    case YAML_SCALAR_NODE:
        // Scalars are not typed: a status written as 200 or as "200" gives the same text.
        return Json(std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length));
    case YAML_SEQUENCE_NODE: {
        Json out = Json::array();
        // The items are node ids, not nodes, and have to be looked up in the document. `top` is
        // one past the last used item, while `end` would be the end of the allocated space.
        for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item)
            out.push_back(toJson(document, yaml_document_get_node(&document, *item)));
        return out;
    }
    case YAML_MAPPING_NODE: {
        Json out = Json::object();
        for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
            const Json key = toJson(document, yaml_document_get_node(&document, pair->key));
            // If a key occurs twice, the later value replaces the earlier one.
            out[key.get<std::string>()] = toJson(document, yaml_document_get_node(&document, pair->value));
        }
        return out;
    }
    case YAML_NO_NODE:
        break;
    }
    throw std::runtime_error("empty YAML node");
}

Json readYaml(const std::string& text)
{
    yaml_parser_t parser;
    yaml_document_t document;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const bool loaded = yaml_parser_load(&parser, &document) == 1;
    // Copied now, because yaml_parser_delete clears the parser. The loaded document owns its nodes
    // and outlives the parser.
    const std::string problem = parser.problem ? parser.problem : "";
    yaml_parser_delete(&parser);
    // There is no document to release on this path: yaml_parser_load has already freed it when it
    // fails.
    if (!loaded)
        throw std::runtime_error("YAML does not parse: " + problem);
    Json out;
    try {
        out = toJson(document, yaml_document_get_root_node(&document));
    } catch (...) {
        // The document is a plain C structure without a destructor, so it must be freed by hand
        // before the exception goes on.
        yaml_document_delete(&document);
        throw;
    }
    yaml_document_delete(&document);
    return out;
}

// A file that cannot be opened gives an empty text, not an error, so the caller has to check for
// that.
std::string readFile(const char* path)
{
    std::string text;
    if (FILE* file = std::fopen(path, "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// One operation: its statuses, and whether other codes' statuses are answered too.
struct Answers {
    // A set, so neither the order of the statuses nor repeats in a route or in the document count
    // as a difference.
    std::set<int> statuses;
    bool anyCode = false;
    bool operator==(const Answers&) const = default;
};
using Operations = std::map<std::string, Answers>; // "GET /api/v3/status"

// A path item also holds keys that are not operations, such as "parameters". Only these lower-case
// names are read as methods.
const std::set<std::string> kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

Operations documented(const Json& document)
{
    Operations out;
    for (const auto& [path, item] : document.at("paths").items())
        for (const auto& [method, operation] : item.items()) {
            if (!kMethods.contains(method))
                continue;
            Answers answers;
            for (const auto& [status, response] : operation.at("responses").items()) {
                if (status == "default")
                    answers.anyCode = true;
                else
                    answers.statuses.insert(std::stoi(status));
            }
            std::string name = method;
            // Works only for the letters a to z, which the check against kMethods guarantees:
            // "get" becomes "GET", the form the routes use.
            for (char& c : name)
                c = static_cast<char>(c - 'a' + 'A');
            out[name + " " + path] = answers;
        }
    return out;
}

// The routes whose patterns hold a regex, by what they stand for in the document: the
// documentation page and file, and the catch-all "Page not found", which has no path of its
// own there.
const std::map<std::string, std::vector<std::string>> kRegexRoutes = {
    {"/docs/<path|.*>", {"GET /docs", "GET /docs/openapi.yaml"}},
    {"/<ignored|.*>", {}},
};

// The operations the routes serve; a fault (a route without statuses, a regex route of
// unknown meaning) goes to `faults`.
Operations served(const std::vector<RouteInfo>& routes, std::vector<std::string>& faults)
{
    Operations out;
    for (const RouteInfo& route : routes) {
        // Used in fault texts only. A route without a method is shown as "ANY".
        const std::string shown = (route.method.empty() ? "ANY" : route.method) + " " + route.pattern;
        // Such a route is also left out of the result, so a documented operation for it will be
        // reported as not served as well.
        if (route.statuses.empty()) {
            faults.push_back(shown + " declares no statuses");
            continue;
        }
        Answers answers;
        for (int status : route.statuses) {
            if (status == kAnyCodeStatus)
                answers.anyCode = true;
            else
                answers.statuses.insert(status);
        }
        // A "|" separates a parameter's name from its regex, as in "<path|.*>". Such a pattern
        // cannot be turned into a document path, so it must be listed in kRegexRoutes by its exact
        // text, parameter name included.
        if (route.pattern.find('|') != std::string::npos) {
            const auto known = kRegexRoutes.find(route.pattern);
            if (known == kRegexRoutes.end()) {
                faults.push_back(shown + " has a regex pattern that this check does not know");
                continue;
            }
            // Each listed operation gets the same answers. An empty list, as for the catch-all,
            // makes the route known without adding an operation.
            for (const std::string& operation : known->second)
                out[operation] = answers;
            continue;
        }
        // "<name>" is the document's "{name}".
        std::string path = route.pattern;
        // "/api/v3/invoices/<invoiceId>" becomes "/api/v3/invoices/{invoiceId}", so parameter
        // names must agree between route and document.
        for (char& c : path)
            c = c == '<' ? '{' : c == '>' ? '}' : c;
        out[route.method + " " + path] = answers;
    }
    return out;
}

// For example "200 502 default", or "200 404 (no default)".
std::string describe(const Answers& answers)
{
    std::string out;
    for (int status : answers.statuses)
        out += std::to_string(status) + " ";
    return out + (answers.anyCode ? "default" : "(no default)");
}

// Every difference between what is served and what is documented, one line each.
std::vector<std::string> differences(const Operations& served, const Operations& documented)
{
    std::vector<std::string> out;
    // The first pass finds missing operations and unequal answers, the second only what the
    // document has in excess. Both follow the map's order, so the result is stable and tests can
    // compare it as a list.
    for (const auto& [operation, answers] : served) {
        const auto it = documented.find(operation);
        if (it == documented.end())
            out.push_back(operation + " is served but not documented");
        else if (it->second != answers)
            out.push_back(operation + " answers " + describe(answers) + ", documented " + describe(it->second));
    }
    for (const auto& [operation, answers] : documented)
        if (!served.contains(operation))
            out.push_back(operation + " is documented but not served");
    return out;
}

std::vector<RouteInfo> programRoutes()
{
    // The routes only: no handler runs, so the collaborators stay empty.
    return createRootRouter(posApiRoutes({}, {}, std::make_shared<DocsRouteHandler>(QString())))->routes();
}

TEST(OpenApiDocumentTest, EveryRouteIsDocumentedWithTheStatusesItAnswers)
{
    const std::string text = readFile(ORVANE_OPENAPI_PATH);
    // Stops here when the file could not be read, with the path in the message, instead of failing
    // later in the YAML code.
    ASSERT_FALSE(text.empty()) << ORVANE_OPENAPI_PATH;
    const Operations inDocument = documented(readYaml(text));
    std::vector<std::string> faults;
    const Operations inServer = served(programRoutes(), faults);
    // Checked apart from the differences, because a route with a fault is missing from inServer.
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(differences(inServer, inDocument), std::vector<std::string>{});
    // Both versions serve the PIN entry, a failed online set-up (2500) among its answers.
    for (const char* path : {"POST /api/v3/pin", "POST /api/v4/pin"}) {
        // Must stop the test when the entry is missing, since at() would throw on the next line.
        ASSERT_TRUE(inServer.contains(path)) << path;
        EXPECT_TRUE(inServer.at(path).statuses.contains(502)) << path;
    }
}

// Runs the comparison on small made-up input with known mistakes, since a check that found nothing
// would also pass the test above.
TEST(OpenApiDocumentTest, TheCheckNamesEachDifference)
{
    const std::vector<RouteInfo> routes = {
        {"POST", "/api/v3/pin", {200, 502, kAnyCodeStatus}},
        {"GET", "/api/v3/invoices/<invoiceId>", {200, 404}},
        {"", "/docs/<path|.*>", {200, 404}},
    };
    const char* document = R"(
paths:
  /api/v3/pin:
    post:
      responses:
        "200": {description: a}
        default: {description: b}
  /api/v3/invoices/{invoiceId}:
    parameters: []
    get:
      responses:
        "200": {description: a}
        "404": {description: b}
  /docs:
    get:
      responses:
        "200": {description: a}
        "404": {description: b}
  /api/v3/gone:
    get:
      responses:
        "200": {description: a}
)";
    std::vector<std::string> faults;
    const Operations inServer = served(routes, faults);
    EXPECT_EQ(faults, std::vector<std::string>{});
    // The served side comes first, sorted by name, so "GET /docs/openapi.yaml" precedes "POST
    // /api/v3/pin", and the documented extra comes last. The invoice route and "GET /docs" match
    // and give no line.
    EXPECT_EQ(differences(inServer, documented(readYaml(document))),
              (std::vector<std::string>{
                  "GET /docs/openapi.yaml is served but not documented",
                  "POST /api/v3/pin answers 200 502 default, documented 200 default",
                  "GET /api/v3/gone is documented but not served",
              }));

    // Only the faults matter here, so the result is dropped. The second pattern differs from the
    // known catch-all in its parameter name alone, which is enough to make it unknown.
    served({{"GET", "/status", {}}, {"", "/<all|.*>", {404}}}, faults);
    EXPECT_EQ(faults,
              (std::vector<std::string>{"GET /status declares no statuses",
                                        "ANY /<all|.*> has a regex pattern that this check does not know"}));
}

} // namespace
} // namespace orvane
