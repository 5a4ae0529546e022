/*
 * Checks web::EncodeJson on three values: a plain json object whose keys come out sorted, an
 * ordered_json object that keeps its insertion order, and a string that is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/json.h"

namespace {

TEST(EncodeJson, MapKeysAscendAndHtmlCharactersAreEscaped) {
  nlohmann::json v = {{"msg", "a<b>&c \"q\" 中文"}, {"code", 200}, {"Zeta", nullptr}, {"list", nlohmann::json::array()}};
  EXPECT_EQ(web::EncodeJson(v),
            R"({"Zeta":null,"code":200,"list":[],"msg":"a\u003cb\u003e\u0026c \"q\" 中文"})");
}

TEST(EncodeJson, RecordsKeepTheirFieldOrder) {
  nlohmann::ordered_json v;
  v["name"] = "x";
  v["id"] = 1;
  v["items"] = nlohmann::ordered_json::array();
  EXPECT_EQ(web::EncodeJson(v), R"({"name":"x","id":1,"items":[]})");
}

TEST(EncodeJson, InvalidUtf8DoesNotThrow) {
  // The byte 0xff occurs nowhere in UTF-8, and nlohmann's own dump() throws on it by default.
  nlohmann::json v = {{"s", std::string("ok\xff")}};
  EXPECT_NO_THROW(web::EncodeJson(v));
}

}  // namespace
