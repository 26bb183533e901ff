/*
 * Measures, trims, changes case and matches UTF-8 text. The length and the ASCII conversions work
 * on the bytes directly; the Unicode-aware functions go through a QString and back. Pattern
 * matching also keeps compiled expressions in a cache that threads share under a mutex.
 */
#include "base/Text.h"

#include <QRegularExpression>
#include <QString>

#include <mutex>
#include <unordered_map>

namespace orvane {

std::size_t utf16Length(std::string_view utf8)
{
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        // Continuation bytes (10xxxxxx) are skipped, so each character counts once at its lead
        // byte: two-byte "é" gives 1, and a four-byte emoji gives 2 with the addition below.
        if ((c & 0xC0) != 0x80)
            ++units;
        if (c >= 0xF0)
            ++units; // four-byte sequence: a surrogate pair
    }
    return units;
}

std::string toLowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpperAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

static QString qs(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string trimmed(std::string_view text)
{
    return qs(text).trimmed().toStdString();
}

std::string toUpperUnicode(std::string_view text)
{
    return qs(text).toUpper().toStdString();
}

std::string toLowerUnicode(std::string_view text)
{
    return qs(text).toLower().toStdString();
}

bool matchesWhole(std::string_view text, std::string_view pattern)
{
    // Compiled patterns are kept: the set is small and fixed.
    static std::mutex mutex;
    static std::unordered_map<std::string, QRegularExpression> cache;
    QRegularExpression re;
    {
        const std::lock_guard lock(mutex);
        auto it = cache.find(std::string(pattern));
        if (it == cache.end()) {
            // The anchoring wraps the whole pattern in a group, so "a|b" must match the full text
            // in either alternative.
            QRegularExpression compiled(QRegularExpression::anchoredPattern(qs(pattern)));
            compiled.optimize();
            it = cache.emplace(std::string(pattern), compiled).first;
        }
        // The copy is taken under the lock and used after it, so a slow match does not hold up
        // other threads.
        re = it->second;
    }
    return re.match(qs(text)).hasMatch();
}

} // namespace orvane
