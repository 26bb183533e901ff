/*
 * Checks that a whole-file write replaces the old content completely and goes through a sibling
 * named like the target with ".tmp" added. Each case works in a QTemporaryDir of its own, which
 * deletes the folder when the test ends.
 */
#include "async/Files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace orvane;

TEST(FilesTest, WritesWholeAndReplacesLongerContent)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.config"));
    writeFileWhole(path, QByteArrayLiteral("a much longer first content"));
    // Shorter than the first text, so writing over the old bytes without cutting the file would
    // leave a tail behind.
    writeFileWhole(path, QByteArrayLiteral("short"));
    EXPECT_EQ(readFileWhole(path), QByteArrayLiteral("short"));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".tmp")));
}

TEST(FilesTest, LeftoverTemporaryFromACrashDoesNotHarmTheTarget)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.config"));
    writeFileWhole(path, QByteArrayLiteral("{\"old\":1}"));
    // A crash between writing the sibling and renaming it leaves a half-written sibling.
    QFile tmp(path + QStringLiteral(".tmp"));
    ASSERT_TRUE(tmp.open(QIODevice::WriteOnly));
    tmp.write("{\"new\":");
    tmp.close();
    EXPECT_EQ(readFileWhole(path), QByteArrayLiteral("{\"old\":1}"));
    // The stale sibling has the very name this write needs, and it must neither block the write
    // nor mix into the result.
    writeFileWhole(path, QByteArrayLiteral("{\"new\":2}"));
    EXPECT_EQ(readFileWhole(path), QByteArrayLiteral("{\"new\":2}"));
}

TEST(FilesTest, FailuresNameThePath)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no/such/folder/file"));
    try {
        writeFileWhole(missing, "x");
        FAIL();
    } catch (const std::runtime_error& e) {
        // The text names the sibling, not the target, because the sibling is what could not be
        // written.
        EXPECT_NE(std::string(e.what()).find("no/such/folder/file.tmp"), std::string::npos) << e.what();
    }
    EXPECT_THROW(readFileWhole(missing), std::runtime_error);
}
