/*
 * Checks the ipdb reader, the writer and tools::ParseIp against small databases made in memory.
 * Build turns entries into file bytes, Reader::FromBytes validates and opens them, and cityOf
 * flattens what Find returns into one string to compare. split and assemble take a database apart
 * into metadata and data and join them again, so a test can alter one part while the length prefix
 * stays right. The ParseIpTest fixture writes such bytes to a file in a temporary directory and
 * looks addresses up by path.
 */
#include "tools/ipdb.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include "tools/ip.h"
#include "tools/ipdb_writer.h"

namespace fs = std::filesystem;
using tools::ipdb::Entry;
using tools::ipdb::Reader;

namespace {

// The order is part of the data: a record stores bare values, and the n-th value of a language
// belongs to the n-th field here.
const std::vector<std::string> kFields = {"country_name", "region_name", "city_name"};

Entry entry(std::string network, std::vector<std::string> cn, std::vector<std::string> en) {
  return {std::move(network), {std::move(cn), std::move(en)}};
}

std::string cityDatabase() {
  return tools::ipdb::Build(
      {
          entry("10.1.0.0/16", {"中国", "北京", "北京"}, {"China", "Beijing", "Beijing"}),
          entry("10.0.0.0/8", {"局域网", "局域网", ""}, {"LAN", "LAN", ""}),
          entry("10.1.2.3", {"中国", "北京", "海淀"}, {"China", "Beijing", "Haidian"}),
          entry("202.96.0.0/12", {"中国", "上海", "上海"}, {"China", "Shanghai", "Shanghai"}),
          entry("2001:db8::/32", {"文档", "", ""}, {"Documentation", "", ""}),
          entry("2001:db8:1::/48", {"中国", "广东", "深圳"}, {"China", "Guangdong", "Shenzhen"}),
      },
      {"CN", "EN"}, kFields, 1700000000);
}

// Highest byte first, as the metadata length and the node children are stored: 97 becomes 00 00 00
// 61. The braced chars make a string of exactly four characters, so zero bytes are kept.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff),
          static_cast<char>(v & 0xff)};
}

std::string assemble(const std::string& meta, const std::string& data) {
  return be32(static_cast<std::uint32_t>(meta.size())) + meta + data;
}

struct Parts {
  std::string meta, data;
};

Parts split(const std::string& db) {
  // Without the unsigned char step a byte such as 0x80 would be sign-extended to 0xffffff80 where
  // char is signed, and the joined length would be wrong.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(db[i])); };
  std::uint32_t meta_length = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  return {db.substr(4, meta_length), db.substr(4 + meta_length)};
}

// Keeps an address without data (nullopt) apart from one found with empty values, which gives
// "||".
std::optional<std::string> cityOf(const Reader& r, const std::string& address, const std::string& lang = "CN") {
  auto f = r.Find(address, lang);
  if (!f) return std::nullopt;
  return f->at("country_name") + "|" + f->at("region_name") + "|" + f->at("city_name");
}

TEST(IpdbReaderTest, MostSpecificNetworkAnswersForV4AndV6) {
  auto reader = Reader::FromBytes(cityDatabase());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->meta().build, 1700000000);
  EXPECT_TRUE(reader->SupportsIPv4());
  EXPECT_TRUE(reader->SupportsIPv6());

  struct Case {
    const char* address;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"10.0.0.0", "局域网|局域网|"},
      {"10.255.255.255", "局域网|局域网|"},
      {"10.0.255.255", "局域网|局域网|"},
      {"10.1.0.0", "中国|北京|北京"},
      {"10.1.255.255", "中国|北京|北京"},
      {"10.1.2.2", "中国|北京|北京"},
      {"10.1.2.3", "中国|北京|海淀"},
      {"10.1.2.4", "中国|北京|北京"},
      {"10.2.0.0", "局域网|局域网|"},
      {"::ffff:10.1.2.3", "中国|北京|海淀"},
      {"202.96.0.0", "中国|上海|上海"},
      {"202.111.255.255", "中国|上海|上海"},
      {"202.112.0.0", std::nullopt},
      {"202.95.255.255", std::nullopt},
      {"9.255.255.255", std::nullopt},
      {"11.0.0.0", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"2001:db8::1", "文档||"},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "文档||"},
      {"2001:db8:1::", "中国|广东|深圳"},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", "中国|广东|深圳"},
      {"2001:db8:2::", "文档||"},
      {"2001:db9::", std::nullopt},
      {"2001:db7:ffff::", std::nullopt},
      {"::1", std::nullopt},
      {"::", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(cityOf(*reader, c.address), c.location);
  }
}

TEST(IpdbReaderTest, LanguageSelectsItsValues) {
  auto reader = Reader::FromBytes(cityDatabase());
  ASSERT_TRUE(reader);
  EXPECT_EQ(cityOf(*reader, "10.1.2.3", "EN"), "China|Beijing|Haidian");
  EXPECT_EQ(cityOf(*reader, "2001:db8:1::5", "EN"), "China|Guangdong|Shenzhen");
  EXPECT_EQ(cityOf(*reader, "10.1.2.3", "FR"), std::nullopt);
  EXPECT_EQ(cityOf(*reader, "10.1.2.3", ""), std::nullopt);
}

TEST(IpdbReaderTest, InvalidAddressTextsFindNothing) {
  auto reader = Reader::FromBytes(cityDatabase());
  ASSERT_TRUE(reader);
  const char* invalid[] = {
      "", "10.1.2", "10.1.2.3.4", "256.1.2.3", "010.1.2.3", "10.1.2.3 ", " 10.1.2.3", "10.1.2.3/32",
      "0x0a.1.2.3", "example.com", "2001:db8::g", "2001:db8:::1", "2001:db8::1%eth0", "[2001:db8::1]",
      "1:2:3:4:5:6:7:8:9",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(reader->Find(text, "CN"), std::nullopt);
    // Find gives nullopt both for a text it cannot parse and for an address without data, so this
    // shows that the text itself is refused.
    EXPECT_FALSE(tools::ipdb::ParseAddress(text).has_value());
  }
}

TEST(IpdbReaderTest, FamilyMissingFromTheDatabaseFindsNothing) {
  // A /0 network covers its whole family, so the miss for the other family cannot come from a gap
  // between networks.
  auto v4only = Reader::FromBytes(
      tools::ipdb::Build({{"0.0.0.0/0", {{"任意", "", ""}}}}, {"CN"}, kFields));
  ASSERT_TRUE(v4only);
  EXPECT_FALSE(v4only->SupportsIPv6());
  EXPECT_EQ(cityOf(*v4only, "1.2.3.4"), "任意||");
  EXPECT_EQ(cityOf(*v4only, "255.255.255.255"), "任意||");
  EXPECT_EQ(cityOf(*v4only, "2001:db8::1"), std::nullopt);

  auto v6only = Reader::FromBytes(tools::ipdb::Build({{"::/0", {{"任意", "", ""}}}}, {"CN"}, kFields));
  ASSERT_TRUE(v6only);
  EXPECT_FALSE(v6only->SupportsIPv4());
  EXPECT_EQ(cityOf(*v6only, "2001:db8::1"), "任意||");
  EXPECT_EQ(cityOf(*v6only, "1.2.3.4"), std::nullopt);
}

// Laid out by hand from the published format, independent of the writer: 96 nodes lead from
// the root to the IPv4 root, the records start one byte after the nodes, and each language's
// values start at its position in "languages".
TEST(IpdbReaderTest, ReadsAHandLaidDatabase) {
  // Nodes 0 to 95 consume one address bit each, and node 96 is the IPv4 root. A child below 97
  // names a node, 97 itself means no data, and a larger value minus 97 is the offset of a record
  // after the nodes.
  constexpr std::uint32_t kNodes = 97;
  std::string nodes;
  for (std::uint32_t i = 0; i < 96; ++i) {
    std::uint32_t next = i + 1;
    std::uint32_t other = i == 0 ? 0 : kNodes;  // root's right child is patched below
    // The first child is taken on a 0 bit, the second on a 1 bit. IPv4 hangs below ::ffff:0:0/96,
    // which is 80 zero bits and then 16 one bits, so the onward link changes sides at node 80.
    nodes += i >= 80 ? be32(other) + be32(next) : be32(next) + be32(other);
  }
  const std::string china = "中国\t北京\t北京\tChina\tBeijing\tBeijing";
  const std::string usa = "美国\t\t\tUnited States\t\t";
  // A record is a two-byte length followed by its text. The first text has 42 bytes, so the second
  // record starts at 1 + 2 + 42 = 45. Offset 0 stays unused, because a child of kNodes + 0 would
  // read as no data.
  const std::uint32_t china_at = 1, usa_at = 1 + 2 + static_cast<std::uint32_t>(china.size());
  nodes += be32(kNodes + china_at) + be32(kNodes + usa_at);  // IPv4 root: 0/1 and 128/1
  // Bytes 4 to 7 are the second child of node 0, so an address whose first bit is 1 reaches this
  // record in a single step.
  nodes.replace(4, 4, be32(kNodes + usa_at));                  // 8000::/1
  std::string records = std::string(1, '\0') + be32(china.size()).substr(2) + china +
                        be32(usa.size()).substr(2) + usa;
  std::string data = nodes + records;
  std::string meta = R"({"build":1,"ip_version":3,"languages":{"CN":0,"EN":3},"node_count":97,"total_size":)" +
                     std::to_string(data.size()) + R"(,"fields":["country_name","region_name","city_name"]})";

  auto reader = Reader::FromBytes(assemble(meta, data));
  ASSERT_TRUE(reader);
  EXPECT_EQ(cityOf(*reader, "1.2.3.4"), "中国|北京|北京");
  EXPECT_EQ(cityOf(*reader, "127.255.255.255", "EN"), "China|Beijing|Beijing");
  EXPECT_EQ(cityOf(*reader, "128.0.0.1"), "美国||");
  EXPECT_EQ(cityOf(*reader, "200.1.1.1", "EN"), "United States||");
  EXPECT_EQ(cityOf(*reader, "8000::1"), "美国||");
  EXPECT_EQ(cityOf(*reader, "::1"), std::nullopt);
  EXPECT_EQ(cityOf(*reader, "::ffff:1.2.3.4"), "中国|北京|北京");
}

TEST(IpdbReaderTest, DamagedHeadersAreRefused) {
  const std::string good = cityDatabase();
  ASSERT_TRUE(Reader::FromBytes(good));
  for (std::size_t len = 0; len < good.size(); ++len) {
    ASSERT_FALSE(Reader::FromBytes(good.substr(0, len))) << "truncated to " << len;
  }
  EXPECT_FALSE(Reader::FromBytes(good + "x"));

  const std::string data = split(good).data;
  const std::string size = std::to_string(data.size());
  const std::string fields = R"("fields":["country_name","region_name","city_name"])";
  const std::string langs = R"("languages":{"CN":0})";
  // Apart from the texts that are no JSON object, each breaks one header rule. The computed
  // node_count needs more bytes than there are, at eight per node: 847 bytes of data would give
  // 106 nodes, or 848 bytes.
  const std::string bad_meta[] = {
      "not json",
      "[]",
      "{" + langs + R"(,"node_count":1,"total_size":)" + size + "," + fields + "}",  // no ip_version
      R"({"ip_version":1,"node_count":1,"total_size":)" + size + "," + fields + "}",  // no languages
      R"({"ip_version":1,"languages":{"CN":"0"},"node_count":1,"total_size":)" + size + "," + fields + "}",
      R"({"ip_version":1,)" + langs + R"(,"node_count":1,"total_size":)" + size + R"(,"fields":"x"})",
      R"({"ip_version":1,)" + langs + R"(,"node_count":1,"total_size":)" + size + R"(,"fields":[1]})",
      R"({"ip_version":1,)" + langs + R"(,"node_count":-1,"total_size":)" + size + "," + fields + "}",
      R"({"ip_version":1,)" + langs + R"(,"node_count":1,"total_size":1,)" + fields + "}",
      R"({"ip_version":1,)" + langs + R"(,"node_count":)" + std::to_string(data.size() / 8 + 1) +
          R"(,"total_size":)" + size + "," + fields + "}",
      R"({"ip_version":1,)" + langs + R"(,"node_count":1e3,"total_size":)" + size + "," + fields + "}",
  };
  for (const std::string& meta : bad_meta) {
    SCOPED_TRACE(meta);
    EXPECT_FALSE(Reader::FromBytes(assemble(meta, data)));
  }
  // Metadata length beyond the end of the file.
  EXPECT_FALSE(Reader::FromBytes(be32(0xffffffff) + good.substr(4)));
}

TEST(IpdbReaderTest, DamagedNodesAndRecordsNeverReadOutOfBounds) {
  const std::string good = cityDatabase();
  // Damage begins after the length prefix and the metadata, so the header checks still pass and
  // bad child indexes or record lengths have to be caught during Find.
  const std::size_t data_start = good.size() - split(good).data.size();
  const char* addresses[] = {"10.1.2.3", "10.9.9.9", "202.100.1.1", "8.8.8.8", "2001:db8:1::1", "::1"};

  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    for (int k = 0; k < 4; ++k) {
      std::size_t at = data_start + random() % (bytes.size() - data_start);
      bytes[at] = static_cast<char>(round % 3 == 0 ? 0xff : random());
    }
    auto reader = Reader::FromBytes(bytes);
    ASSERT_TRUE(reader);  // the header is intact
    for (const char* a : addresses) {
      auto found = reader->Find(a, "EN");
      if (found) {
        EXPECT_EQ(found->size(), kFields.size());
      }
    }
  }

  // A record whose length runs past the end of the data.
  std::string bytes = good;
  // The two bytes before the text hold its length. With 0xff as the high byte the length is at
  // least 65280, far more than this database holds.
  std::size_t last_record = bytes.rfind("文档\t\t\tDocumentation") - 2;
  bytes[last_record] = '\xff';
  auto reader = Reader::FromBytes(bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Find("2001:db8::1", "CN"), std::nullopt);
}

TEST(IpdbReaderTest, RecordsWithTooFewValuesFindNothing) {
  auto [meta, data] = split(tools::ipdb::Build({{"1.0.0.0/8", {{"a", "b", "c"}}}}, {"CN"}, kFields));
  // Languages whose values would run past the end of the record.
  const std::string marker = R"("languages":{"CN":0})";
  std::size_t at = meta.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The record has values 0 to 2. EN starting at 1 would need a value 3, and XX starting at 3 has
  // none at all. The header still opens, so the limit is applied per lookup, and CN keeps working.
  meta.replace(at, marker.size(), R"("languages":{"CN":0,"EN":1,"XX":3})");
  auto reader = Reader::FromBytes(assemble(meta, data));
  ASSERT_TRUE(reader);
  EXPECT_EQ(cityOf(*reader, "1.2.3.4", "CN"), "a|b|c");
  EXPECT_EQ(cityOf(*reader, "1.2.3.4", "EN"), std::nullopt);
  EXPECT_EQ(cityOf(*reader, "1.2.3.4", "XX"), std::nullopt);
}

TEST(IpdbWriterTest, RefusesFaultyEntries) {
  const std::vector<Entry> bad[] = {
      {{"10.0.0.0/33", {{"a", "b", "c"}}}},
      {{"10.0.0.0/", {{"a", "b", "c"}}}},
      {{"10.0.0.0/-1", {{"a", "b", "c"}}}},
      {{"2001:db8::/129", {{"a", "b", "c"}}}},
      {{"10.0.0/8", {{"a", "b", "c"}}}},
      {{"10.0.0.0/8", {{"a", "b"}}}},
      {{"10.0.0.0/8", {{"a", "b", "c"}, {"d", "e", "f"}}}},
      {{"10.0.0.0/8", {{"a\tb", "b", "c"}}}},
      {{"10.0.0.0/8", {{"a\n", "b", "c"}}}},
      {{"10.0.0.0/8", {{std::string(70000, 'x'), "b", "c"}}}},
      {{"10.0.0.0/8", {{"a", "b", "c"}}}, {"10.0.0.0/8", {{"d", "e", "f"}}}},
      {{"10.0.0.0/8", {{"a", "b", "c"}}}, {"10.1.2.3/8", {{"d", "e", "f"}}}},  // same network
  };
  for (const auto& entries : bad) {
    SCOPED_TRACE(entries.back().network);
    EXPECT_THROW(tools::ipdb::Build(entries, {"CN"}, kFields), std::invalid_argument);
  }
  EXPECT_THROW(tools::ipdb::Build({}, {}, kFields), std::invalid_argument);
  EXPECT_THROW(tools::ipdb::Build({}, {"CN", "CN"}, kFields), std::invalid_argument);
}

TEST(IpdbWriterTest, EmptyDatabaseFindsNothing) {
  auto reader = Reader::FromBytes(tools::ipdb::Build({}, {"CN"}, kFields));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Find("1.2.3.4", "CN"), std::nullopt);
  EXPECT_EQ(reader->Find("2001:db8::1", "CN"), std::nullopt);
}

class ParseIpTest : public ::testing::Test {
 protected:

  static void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The city names passed in are two Chinese characters of three bytes each, so these databases
  // have equal length and a replaced file cannot be noticed by its size.
  static std::string singleCity(const std::string& city) {
    return tools::ipdb::Build({{"1.0.0.0/8", {{"中国", "浙江", city}}}}, {"CN"}, kFields);
  }

  testsupport::TempDir temp_{"ipdb"};
  const fs::path& dir_ = temp_.path();
  std::string path_ = (dir_ / "city.free.ipdb").string();
};

TEST_F(ParseIpTest, FindsTheChineseNames) {
  writeFile(path_, cityDatabase());
  auto location = tools::ParseIp("10.1.2.3", path_);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->country_name, "中国");
  EXPECT_EQ(location->region_name, "北京");
  EXPECT_EQ(location->city_name, "海淀");

  auto lan = tools::ParseIp("10.200.0.1", path_);
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->city_name, "");
  EXPECT_EQ(tools::ParseIp("2001:db8:1::9", path_)->city_name, "深圳");
  EXPECT_FALSE(tools::ParseIp("8.8.8.8", path_));
  EXPECT_FALSE(tools::ParseIp("not an address", path_));
}

TEST_F(ParseIpTest, MissingDamagedOrNonRegularFileGivesNothing) {
  EXPECT_FALSE(tools::ParseIp("1.2.3.4", path_));
  std::string bytes = singleCity("杭州");
  writeFile(path_, bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(tools::ParseIp("1.2.3.4", path_));
  writeFile(path_, "");
  EXPECT_FALSE(tools::ParseIp("1.2.3.4", path_));
  EXPECT_FALSE(tools::ParseIp("1.2.3.4", dir_.string()));
}

TEST_F(ParseIpTest, AReplacedFileTakesEffectAtTheNextCall) {
  writeFile(path_, singleCity("杭州"));
  EXPECT_EQ(tools::ParseIp("1.2.3.4", path_)->city_name, "杭州");

  const std::string next = path_ + ".new";
  writeFile(next, singleCity("宁波"));
  fs::rename(next, path_);
  EXPECT_EQ(tools::ParseIp("1.2.3.4", path_)->city_name, "宁波");

  writeFile(path_, singleCity("温州"));  // rewritten in place
  EXPECT_EQ(tools::ParseIp("1.2.3.4", path_)->city_name, "温州");

  // A file untouched for long is kept in memory; writing it again is still seen.
  writeFile(path_, singleCity("嘉兴"));
  // Moves the file's age well into the past, so the two lookups below cover the case where its
  // content may be held in memory. The next writeFile gives it a current time again.
  fs::last_write_time(path_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(tools::ParseIp("1.2.3.4", path_)->city_name, "嘉兴");
  EXPECT_EQ(tools::ParseIp("1.2.3.4", path_)->city_name, "嘉兴");
  writeFile(path_, singleCity("湖州"));
  EXPECT_EQ(tools::ParseIp("1.2.3.4", path_)->city_name, "湖州");

  fs::remove(path_);
  EXPECT_FALSE(tools::ParseIp("1.2.3.4", path_));
}

TEST_F(ParseIpTest, DefaultPathIsTheConfigDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto missing = tools::ParseIp("1.2.3.4");
  fs::create_directories("config");
  writeFile("config/city.free.ipdb", singleCity("杭州"));
  auto found = tools::ParseIp("1.2.3.4");
  // The working directory belongs to the whole process. It is restored before the checks because a
  // failing ASSERT_TRUE leaves the test at once.
  fs::current_path(before);

  EXPECT_FALSE(missing);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->city_name, "杭州");
}

}  // namespace
