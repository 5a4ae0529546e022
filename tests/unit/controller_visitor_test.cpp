/*
 * Checks three helpers by tables of inputs and expected results: the name and city derived from an
 * address lookup, the reading of a visitor's extra JSON, and the parsing of whole numbers. They
 * are called directly and share no state, so a new case is just another row.
 */
#include "controller/visitor.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "controller/numbers.h"

namespace {

using controller::ParseVisitorExtra;
using controller::PlaceOf;
using tools::IpLocation;

TEST(VisitorPlaceTest, NameAndLocationFromTheAddressNames) {
  // The text is wrapped in invisible zero-width spaces, two on each side. Each takes 3 bytes in
  // UTF-8, so 12 bytes plus 19 letters and blank give the 31 checked at the end.
  const std::string unknown = "\u200b\u200bUnrecognized Region\u200b\u200b";
  struct Case {
    std::optional<IpLocation> location;
    std::string name;
    std::string city;
  };
  // Country, region and city are joined without a separator. The city becomes "local address" when
  // one single name equals the local marker, while the name depends on the joined text. So "本机"
  // plus "地址本机地址" gives a local visitor but leaves the city as joined.
  const Case cases[] = {
      {std::nullopt, "visitor", unknown},
      {IpLocation{"中国", "北京", "北京"}, "中国北京北京", "中国北京北京"},
      {IpLocation{"中国", "广东", ""}, "中国广东", "中国广东"},
      // The local machine as the database writes it: any of the three names.
      {IpLocation{"本机地址", "本机地址", ""}, "local visitor", "local address"},
      {IpLocation{"本机地址", "", ""}, "本机地址", "local address"},
      {IpLocation{"", "", "本机地址"}, "本机地址", "local address"},
      {IpLocation{"本机", "地址本机地址", ""}, "local visitor", "本机地址本机地址"},
      // Listed without names: both empty, which the login refuses.
      {IpLocation{"", "", ""}, "", ""},
  };
  for (const Case& c : cases) {
    auto place = PlaceOf(c.location);
    // The bars show where one name ends, which the joined text cannot.
    const std::string label = c.location ? c.location->country_name + "|" + c.location->region_name + "|" +
                                               c.location->city_name
                                         : "none";
    EXPECT_EQ(place.name, c.name) << label;
    EXPECT_EQ(place.city, c.city) << label;
  }
  EXPECT_EQ(unknown.size(), 31u);
}

TEST(VisitorExtraTest, MemberNamesMatchWithoutCaseOthersAreIgnored) {
  struct Case {
    std::string json;
    std::optional<std::string> name;  // nullopt: the text is no such object
    std::string avatar;
  };
  // A null or absent member reads as empty, but a number or object in its place rejects the whole
  // text.
  const Case cases[] = {
      {R"({"visitorName":"Ann","visitorAvatar":"/a.png"})", "Ann", "/a.png"},
      {R"({"VISITORNAME":"Ann","visitoravatar":"/a.png","other":[1]})", "Ann", "/a.png"},
      {R"({"name":"Ann","avatar":"/a.png"})", "", ""},
      {R"({"visitorName":null})", "", ""},
      {R"({})", "", ""},
      {R"({"visitorName":5})", std::nullopt, ""},
      {R"({"visitorAvatar":{"x":1}})", std::nullopt, ""},
      {R"(["visitorName","Ann"])", std::nullopt, ""},
      {R"("Ann")", std::nullopt, ""},
      {R"({"visitorName":"Ann")", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto extra = ParseVisitorExtra(c.json);
    // The lines below dereference both optionals, so a mismatch has to end the test here.
    ASSERT_EQ(extra.has_value(), c.name.has_value()) << c.json;
    if (!extra) continue;
    EXPECT_EQ(extra->VisitorName, *c.name) << c.json;
    EXPECT_EQ(extra->VisitorAvatar, c.avatar) << c.json;
  }
}

TEST(WholeNumberTest, DecimalOrZero) {
  struct Case {
    std::string text;
    std::uint64_t value;
  };
  // A plus sign and leading zeros are accepted. Other text gives 0, and so does a value above
  // 9223372036854775807, although the unsigned type could hold it. A result of 0 therefore does
  // not tell "0" from bad input.
  const Case cases[] = {{"0", 0},  {"7", 7},   {"+3", 3}, {"0020", 20}, {"-2", 0},  {"", 0},
                        {"2a", 0}, {" 2", 0},  {"2 ", 0}, {"1.5", 0},   {"x", 0},   {"+", 0},
                        {"9223372036854775807", 9223372036854775807ull}, {"9223372036854775808", 0}};
  for (const Case& c : cases) EXPECT_EQ(controller::WholeNumber(c.text), c.value) << c.text;
}

}  // namespace
