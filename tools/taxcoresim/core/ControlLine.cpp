/*
 * Turns one line of text into one call on the simulated TaxCore and returns a sentence saying what
 * was done. The line is eaten from the left: words() splits off the verb, then the endpoint, then
 * a value, and leaves the remainder in rest for the next step. Verbs without an endpoint are dealt
 * with first, while the others fill a Script and hand it over. Parsing and range checks come
 * before the call on the simulator, so a line that raises ControlError has changed nothing.
 */
#include "taxcoresim/core/ControlLine.h"

#include <sstream>
#include <vector>

namespace orvane::test::taxcore {

namespace {

long long number(const std::string& text, long long min, long long max)
{
    // stoll stops at the first character it cannot use and reports how many it read. For "12x"
    // used is 2 but the size is 3, so the text is refused instead of being read as 12. Text
    // without digits and values too large for long long end up with used at 0 and get the same
    // error.
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < min || value > max)
        throw ControlError("not a number from " + std::to_string(min) + " to " + std::to_string(max) + ": " + text);
    return value;
}

Endpoint endpoint(const std::string& name)
{
    if (const auto found = endpointNamed(name))
        return *found;
    throw ControlError("unknown endpoint: " + name + " (token, status, commands, command, audit, audit-proof)");
}

// The words of the line up to `count`, then the rest (leading blanks dropped).
std::vector<std::string> words(const std::string& line, std::size_t count, std::string& rest)
{
    // The stream takes its own copy of the line, so callers may pass the same string as line and
    // rest.
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (out.size() < count && in >> word)
        out.push_back(word);
    rest.clear(); // getline leaves it as it was at the end of the line
    std::getline(in, rest);
    // When only blanks are left the search gives npos, and erasing npos characters empties the
    // string.
    rest.erase(0, rest.find_first_not_of(" \t"));
    return out;
}

bool takeSticky(std::string& rest)
{
    // The flag must be a whole word: "sticky" and "sticky {}" match, "stickyness" does not and
    // stays in rest. On a match the flag and the blanks after it are removed, so rest then starts
    // with the body or is empty.
    if (rest == "sticky" || rest.starts_with("sticky ")) {
        rest.erase(0, 6);
        rest.erase(0, rest.find_first_not_of(" \t"));
        return true;
    }
    return false;
}

std::string described(const char* what, Endpoint e, const Script& script)
{
    return std::string(what) + " " + endpointName(e) + (script.sticky ? " (sticky)" : " (next request)");
}

} // namespace

std::string applyControlLine(SimulatedTaxCore& taxCore, const std::string& rawLine)
{
    std::string line = rawLine;
    // Drops the carriage return of CRLF input and trailing blanks, which would otherwise make
    // number() refuse the value of token-expiry.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    std::string rest;
    const std::vector<std::string> head = words(line, 1, rest);
    if (head.empty() || head[0].starts_with("#"))
        return "nothing";
    const std::string& verb = head[0];
    // Called where a line must be finished. It looks at rest at the time of the call, so it has to
    // come after takeSticky has removed the flag.
    auto noMore = [&] {
        if (!rest.empty())
            throw ControlError("unexpected text after " + verb + ": " + rest);
    };

    if (verb == "release") {
        noMore();
        taxCore.release();
        return "released the hung requests";
    }
    if (verb == "clear") {
        noMore();
        taxCore.clearScripts();
        return "scripts cleared";
    }
    if (verb == "token-expiry") {
        // Up to 365 days either way. A negative value makes tokens that have already expired when
        // they are handed out.
        const long long seconds = number(rest, -31'536'000, 31'536'000);
        taxCore.setTokenLifetime(std::chrono::seconds(seconds));
        return "new tokens expire after " + std::to_string(seconds) + " s";
    }
    if (verb == "queue-command") {
        // With exceptions turned off, bad JSON comes back as a discarded value, which is then
        // reported as a ControlError like other bad input.
        const OrderedJson commands = OrderedJson::parse(rest, nullptr, false);
        if (commands.is_discarded() || !(commands.is_object() || commands.is_array()))
            throw ControlError("queue-command takes a JSON object or array: " + rest);
        taxCore.queueCommands(commands);
        return "queued " + std::to_string(commands.is_array() ? commands.size() : 1) + " command(s)";
    }

    // Checked before the endpoint is read, so a misspelt verb is reported as such and not as a
    // missing or unknown endpoint.
    if (verb != "status" && verb != "reply" && verb != "delay" && verb != "hang" && verb != "close")
        throw ControlError("unknown control line: " + line);
    Script script;
    std::string afterVerb = rest;
    const std::vector<std::string> target = words(afterVerb, 1, rest);
    if (target.empty())
        throw ControlError(verb + " needs an endpoint");
    if (verb == "status") {
        // Only the answer to an audit package uses auditStatus, so the other endpoints are refused
        // here.
        if (target[0] != "audit")
            throw ControlError("status names TaxCore's answer to an audit package: status audit N");
        const std::vector<std::string> value = words(rest, 1, rest);
        if (value.empty())
            throw ControlError("status audit needs a number");
        script.auditStatus = static_cast<int>(number(value[0], 0, 1'000'000));
        script.sticky = takeSticky(rest);
        noMore();
        taxCore.script(Endpoint::audit, script);
        return described("audit status", Endpoint::audit, script) + ": " + value[0];
    }
    const Endpoint e = endpoint(target[0]);
    if (verb == "reply") {
        const std::vector<std::string> value = words(rest, 1, rest);
        if (value.empty())
            throw ControlError("reply needs an HTTP status");
        script.httpStatus = static_cast<int>(number(value[0], 100, 599));
        script.sticky = takeSticky(rest);
        // What is left is the body, taken as it stands and not checked to be JSON. For "reply
        // token 503 sticky {}" the words taken are token and 503, the flag is removed, and the
        // body is "{}". Without a body the answer is sent with an empty one.
        script.body = rest;
        taxCore.script(e, script);
        return described("reply", e, script) + ": " + value[0];
    }
    if (verb == "delay") {
        const std::vector<std::string> value = words(rest, 1, rest);
        if (value.empty())
            throw ControlError("delay needs milliseconds");
        script.delay = std::chrono::milliseconds(number(value[0], 0, 3'600'000));
        script.sticky = takeSticky(rest);
        noMore();
        taxCore.script(e, script);
        return described("delay", e, script) + ": " + value[0] + " ms";
    }
    if (verb == "hang" || verb == "close") {
        (verb == "hang" ? script.hang : script.close) = true;
        script.sticky = takeSticky(rest);
        noMore();
        taxCore.script(e, script);
        return described(verb.c_str(), e, script);
    }
    throw ControlError("unknown control line: " + line);
}

} // namespace orvane::test::taxcore
