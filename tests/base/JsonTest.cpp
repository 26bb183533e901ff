#include "base/Json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvane;

TEST(JsonTest, WritesNumbersWithTheNumberText)
{
    Json j = Json::object();
    j["rate"] = 20.0;
    j["count"] = 3;
    j["tiny"] = 1e-7;
    j["big"] = 1e21;
    j["inf"] = std::numeric_limits<double>::infinity();
    j["list"] = Json::array({0.1 + 0.2, -2.0, nullptr, true});
    j["text"] = "Ćevapi \"x\"\n";
    EXPECT_EQ(json::write(j),
              R"({"rate":20.0,"count":3,"tiny":1e-7,"big":1e+21,"inf":null,)"
              R"("list":[0.30000000000000004,-2.0,null,true],"text":"Ćevapi \"x\"\n"})");
}

TEST(JsonTest, KeepsKeyOrderAndParses)
{
    const auto parsed = json::tryParse(R"({"b":1,"a":1.0,"c":[1.500]})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::write(*parsed), R"({"b":1,"a":1.0,"c":[1.5]})");
    EXPECT_TRUE((*parsed)["b"].is_number_integer());
    EXPECT_TRUE((*parsed)["a"].is_number_float());
    EXPECT_FALSE(json::tryParse("{bad"));
    EXPECT_FALSE(json::tryParse(""));
}

TEST(JsonTest, KindNamesAndTextMaps)
{
    EXPECT_EQ(json::kindName(Json(1.0)), "double");
    EXPECT_EQ(json::kindName(Json(1)), "int");
    EXPECT_EQ(json::kindName(Json(true)), "bool");
    EXPECT_EQ(json::kindName(Json::array()), "List");
    EXPECT_EQ(json::kindName(Json::object()), "Map");
    EXPECT_TRUE(json::isTextMap(Json::object()));
    EXPECT_TRUE(json::isTextMap(Json::parse(R"({"a":"b"})")));
    EXPECT_FALSE(json::isTextMap(Json::parse(R"({"a":1})")));
    EXPECT_FALSE(json::isTextMap(Json::array()));
}
