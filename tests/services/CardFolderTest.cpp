/*
 * Checks that a card folder writes to the path it was given, independent of the current
 * environment, and that file names get their suffix once.
 */
#include "services/env/CardFolder.h"

#include "services/CardStoreTest.h"

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

class CardFolderTest : public CardStoreTest {};

TEST_F(CardFolderTest, ContextWriteGoesToTheGivenCardEvenAfterItsEnvironmentIsGone)
{
    prepare();
    const QString signedFor = uidFolder();
    // The path was taken before this reset, so the save below has nothing but that path to go by.
    m_env->reset();
    CardFolder(signedFor).save(DataType::outbox, "ABC-ABC-7", package("ABC-ABC-7").toJson());
    EXPECT_EQ(AuditPackage::fromJson(Json::parse(readRaw(fileIn(DataType::outbox, "ABC-ABC-7.json")).toStdString())),
              package("ABC-ABC-7"));
}

TEST(CardFolderNamesTest, WithJsonSuffixAppendsOnlyWhenMissing)
{
    // The match needs the dot and lower case: "json" and "x.JSON" both get the suffix.
    const std::pair<const char*, const char*> cases[] = {
        {"abc", "abc.json"}, {"abc.json", "abc.json"}, {"json", "json.json"},     {"a", "a.json"},
        {"", ".json"},       {".json", ".json"},       {"x.JSON", "x.JSON.json"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(withJsonSuffix(name), expected) << name;
}

} // namespace
