#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace orvane::ui::explorer {

// What the data explorer reads of the file system; blocking calls, run on a worker.

enum class EntryKind { folder, file, other };
enum class EntryIcon { folder, document, text, file };

struct ExplorerEntry {
    QString path; // the folder's path, "/" and the entry's name
    EntryKind kind = EntryKind::other;
    bool operator==(const ExplorerEntry&) const = default;
};

// The part of a path after its last separator.
QString entryName(const QString& path);
// Folders get the folder icon; files by their name's exact ending: ".json" a document,
// ".txt" and ".log" a text, anything else a plain file.
EntryIcon entryIconOf(const ExplorerEntry& entry);

// Folders first, then files, each group by its path text in character-code order; entries
// that are neither (broken links, sockets) come last, by path as well.
void sortEntries(std::vector<ExplorerEntry>& entries);

// The path with every link and "." or ".." resolved; for a path that does not exist, its
// deepest existing ancestor resolved and the rest appended.
QString resolvedPath(const QString& path);
// Whether the path, its links followed, is the root or lies inside it. Compared by whole
// path components, so "/data/abc-evil" is not inside "/data/abc".
bool isInsideRoot(const QString& path, const QString& root);

// The direct entries of the folder, sorted; a link counts as what it points to. Throws
// std::runtime_error with the cause when the folder cannot be listed.
std::vector<ExplorerEntry> listFolder(const QString& folder);

// The offset of the first byte that is not part of valid UTF-8, or none.
std::optional<qsizetype> firstInvalidUtf8(const QByteArray& bytes);
// The whole file as UTF-8 text; throws std::runtime_error when it cannot be read or is
// not valid UTF-8.
QString readUtf8File(const QString& path);

} // namespace orvane::ui::explorer
