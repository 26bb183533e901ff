#pragma once

// Files of a test's scratch folder, written and read as they lie on disk.

#include "async/Files.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

inline QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Replaces the file's content with the bytes, creating its folder where missing.
inline void writeRaw(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The file's text; throws when it cannot be read.
inline std::string readText(const QString& path)
{
    return readFileWhole(path).toStdString();
}

// Every file below the folder, as paths relative to it, sorted.
inline std::vector<std::string> filesBelow(const QString& root)
{
    std::vector<std::string> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.push_back(QDir(root).relativeFilePath(it.next()).toStdString());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace orvane::test
