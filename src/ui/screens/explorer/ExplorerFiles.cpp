/*
 * Lists a folder, decides whether a path lies inside a root, and loads a file as checked text.
 * listFolder takes each entry's kind after following links and finishes with sortEntries;
 * isInsideRoot compares two paths only after resolvedPath has worked on both; readUtf8File passes
 * its bytes through firstInvalidUtf8 before decoding them. Neither listFolder nor readUtf8File
 * looks at a root, so a caller that must stay inside one has to ask isInsideRoot itself. Failures
 * to list or read are thrown as std::runtime_error, and no state is kept between calls.
 */
#include "ui/screens/explorer/ExplorerFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvane::ui::explorer {
namespace {

namespace fs = std::filesystem;

int rankOf(EntryKind kind)
{
    switch (kind) {
    case EntryKind::folder:
        return 0;
    case EntryKind::file:
        return 1;
    case EntryKind::other:
        return 2;
    }
    return 2;
}

// Goes through QFile's name encoding, as fromFsPath does on the way back, so that both directions
// agree on the bytes of a name. fromFsPath needs path.native() to be a byte string, which holds
// only where native paths are narrow.
fs::path toFsPath(const QString& path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

QString fromFsPath(const fs::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

EntryKind kindOf(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec); // follows links
    // A broken link or an entry whose status cannot be read ends up as other, so one bad entry
    // does not fail the whole listing.
    if (ec)
        return EntryKind::other;
    if (fs::is_directory(status))
        return EntryKind::folder;
    if (fs::is_regular_file(status))
        return EntryKind::file;
    return EntryKind::other;
}

std::runtime_error listingFailure(const QString& folder, const std::error_code& ec)
{
    return std::runtime_error("Cannot list folder " + folder.toStdString() + ": " + ec.message());
}

// The length of the UTF-8 sequence a lead byte opens, 0 for a byte that cannot lead.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// The allowed range of the byte after the lead; it excludes overlong forms, surrogates and
// code points above U+10FFFF.
bool secondByteFits(unsigned char lead, unsigned char second)
{
    if (lead == 0xE0)
        return second >= 0xA0 && second <= 0xBF;
    if (lead == 0xED)
        return second >= 0x80 && second <= 0x9F;
    if (lead == 0xF0)
        return second >= 0x90 && second <= 0xBF;
    if (lead == 0xF4)
        return second >= 0x80 && second <= 0x8F;
    return second >= 0x80 && second <= 0xBF;
}

} // namespace

QString entryName(const QString& path)
{
    const QString normalized = QDir::fromNativeSeparators(path);
    // Without a separator lastIndexOf gives -1, so mid(0) answers the whole text; a path that ends
    // in "/" gives an empty name.
    return normalized.mid(normalized.lastIndexOf(QLatin1Char('/')) + 1);
}

EntryIcon entryIconOf(const ExplorerEntry& entry)
{
    if (entry.kind == EntryKind::folder)
        return EntryIcon::folder;
    // Entries of kind other are also judged by name here. The case counts: "a.json" is a document,
    // "a.JSON" a plain file.
    const QString name = entryName(entry.path);
    if (name.endsWith(QLatin1String(".json"), Qt::CaseSensitive))
        return EntryIcon::document;
    if (name.endsWith(QLatin1String(".txt"), Qt::CaseSensitive)
        || name.endsWith(QLatin1String(".log"), Qt::CaseSensitive))
        return EntryIcon::text;
    return EntryIcon::file;
}

void sortEntries(std::vector<ExplorerEntry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const ExplorerEntry& a, const ExplorerEntry& b) {
        if (rankOf(a.kind) != rankOf(b.kind))
            return rankOf(a.kind) < rankOf(b.kind);
        // Compares UTF-16 code values, not a locale's order: "B" (0x42) comes before "a" (0x61).
        return QString::compare(a.path, b.path, Qt::CaseSensitive) < 0;
    });
}

QString resolvedPath(const QString& path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    // Climbs until an existing ancestor is found, collecting the names cut off. If only
    // "/data/abc" exists, "/data/abc/new/x.txt" first gives up "x.txt", then "new"; the canonical
    // "/data/abc" is then put in front and the three are joined.
    while (true) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) {
            missing.prepend(canonical);
            // When the ancestor is "/", the join starts with "//"; cleanPath reduces that to one
            // slash.
            return QDir::cleanPath(missing.join(QLatin1Char('/')));
        }
        const qsizetype cut = existing.lastIndexOf(QLatin1Char('/'));
        if (cut < 0)
            return existing;
        missing.prepend(existing.mid(cut + 1));
        // A cut at 0 means the parent is the file system's root; left(0) would give an empty path
        // instead of "/".
        existing = cut == 0 ? QStringLiteral("/") : existing.left(cut);
    }
}

bool isInsideRoot(const QString& path, const QString& root)
{
    const QString resolvedRoot = resolvedPath(root);
    const QString resolved = resolvedPath(path);
    if (resolved == resolvedRoot)
        return true;
    // The closing slash makes the comparison stop at a component's end; a root of "/" already has
    // it, and "//" would match nothing.
    const QString prefix = resolvedRoot.endsWith(QLatin1Char('/')) ? resolvedRoot : resolvedRoot + QLatin1Char('/');
    return resolved.startsWith(prefix, Qt::CaseSensitive);
}

std::vector<ExplorerEntry> listFolder(const QString& folder)
{
    std::error_code ec;
    fs::directory_iterator it(toFsPath(folder), ec);
    if (ec)
        throw listingFailure(folder, ec);
    std::vector<ExplorerEntry> entries;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            throw listingFailure(folder, ec);
        const fs::path& entryPath = it->path();
        // The path keeps the folder's text as the caller gave it, even when the entry is a link;
        // only the kind comes from the link's target.
        entries.push_back({prefix + fromFsPath(entryPath.filename()), kindOf(entryPath)});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done. Without this check a partial listing would pass for a complete one.
    if (ec)
        throw listingFailure(folder, ec);
    sortEntries(entries);
    return entries;
}

std::optional<qsizetype> firstInvalidUtf8(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const int length = sequenceLength(data[i]);
        if (length == 0)
            return i;
        for (int k = 1; k < length; ++k) {
            // A sequence cut off by the end of the data is reported at its lead byte, not at the
            // end: for 41 E2 82 the lead at 1 wants three bytes, 1 + 2 reaches the size 3, and the
            // answer is 1.
            if (i + k >= size)
                return i;
            const bool fits = k == 1 ? secondByteFits(data[i], data[i + 1]) : (data[i + k] & 0xC0) == 0x80;
            if (!fits)
                return i;
        }
        i += length;
    }
    return std::nullopt;
}

QString readUtf8File(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw std::runtime_error("Cannot open file " + path.toStdString() + ": No such file or directory");
    // A folder, a pipe or a device is not read: a pipe would block the reader.
    if (!info.isFile())
        throw std::runtime_error("Cannot open file " + path.toStdString() + ": not a regular file");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open file " + path.toStdString() + ": " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll has no failure result of its own and may return only part of the data, so the file's
    // error state has to be asked.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("Cannot read file " + path.toStdString() + ": " + file.errorString().toStdString());
    // fromUtf8 would silently put replacement characters in place of bad bytes, so the check must
    // come first.
    if (const auto bad = firstInvalidUtf8(bytes))
        throw std::runtime_error("Invalid UTF-8 data (at offset " + std::to_string(*bad) + ")");
    return QString::fromUtf8(bytes);
}

} // namespace orvane::ui::explorer
