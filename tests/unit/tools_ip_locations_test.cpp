// The location database that scripts/ipdb writes from libloc-database: the
// words the visitor login expects for this machine and private networks, and
// country names in Chinese. Skipped where config/city.free.ipdb is not that
// file (not written yet, or a city-level database put in its place).
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tools/hash.h"
#include "tools/ip.h"

namespace {

const std::string kDatabase = std::string(TARVO_SOURCE_DIR) + "/config/city.free.ipdb";
const std::string kStamp = std::string(TARVO_SOURCE_DIR) + "/config/.city.free.ipdb.stamp";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writtenByTheScript() {
  std::ifstream stamp(kStamp);
  std::string sources, digest;
  if (!std::getline(stamp, sources) || !std::getline(stamp, digest)) return false;
  const std::string bytes = readAll(kDatabase);
  unsigned char raw[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), raw);
  return !bytes.empty() && tools::HexLower(std::string(reinterpret_cast<char*>(raw), sizeof raw)) == digest;
}

TEST(GeneratedLocationsTest, LocalPrivateAndCountryNames) {
  if (!writtenByTheScript()) GTEST_SKIP() << kDatabase << " was not written by scripts/ipdb";
  struct Case {
    const char* address;
    const char* country;
    const char* region;
  };
  const Case cases[] = {
      {"127.0.0.1", "本机地址", "本机地址"},
      {"127.9.9.9", "本机地址", "本机地址"},
      {"::1", "本机地址", "本机地址"},
      {"10.1.2.3", "局域网", ""},
      {"172.16.5.4", "局域网", ""},
      {"192.168.1.10", "局域网", ""},
      {"100.64.0.1", "局域网", ""},
      {"fd12:3456::1", "局域网", ""},
      {"fe80::1", "局域网", ""},
      {"8.8.8.8", "美国", ""},
      {"114.114.114.114", "中国", ""},
      {"2001:4860:4860::8888", "美国", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto location = tools::ParseIp(c.address, kDatabase);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->country_name, c.country);
    EXPECT_EQ(location->region_name, c.region);
    EXPECT_EQ(location->city_name, "");
  }
  // Reserved space belongs to no country.
  EXPECT_FALSE(tools::ParseIp("240.0.0.1", kDatabase));
}

}  // namespace
