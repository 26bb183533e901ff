#pragma once

#include <QByteArray>
#include <QString>

namespace orvane {

// Writes the bytes to a sibling named path + ".tmp", flushes it to disk and renames it
// onto the path, so that a crash leaves either the old file or the new one whole.
// Throws std::runtime_error naming the path and the cause.
void writeFileWhole(const QString& path, const QByteArray& bytes);

// The whole content of a file; throws std::runtime_error when it cannot be read.
QByteArray readFileWhole(const QString& path);

} // namespace orvane
