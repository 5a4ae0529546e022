/*
 * Loads an IP-location database into memory and answers look-ups by walking a binary tree one
 * address bit at a time. Loading checks the declared sizes against the real ones and finds the
 * node where IPv4 look-ups begin. A look-up then follows child numbers until one is no longer a
 * node, turns it into a record position, and cuts out the values of one language. The bytes are
 * not changed after loading, and the bounds checks made there are what let the tree walk read
 * without checks of its own.
 */
#include "tools/ipdb.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/file.h"

namespace tools::ipdb {

namespace {

std::uint32_t readBe32(const std::string& s, std::size_t at) {
  // The inner cast stops a byte such as 0xff from being sign-extended and spilling into the higher
  // bits.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Accepts both integer forms the JSON library uses, and refuses negative numbers, fractions and
// other types.
std::optional<std::uint64_t> unsignedValue(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> unsignedMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return unsignedValue(*it);
}

std::optional<Meta> parseMeta(std::string_view text) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Meta meta;
  auto nodes = unsignedMember(j, "node_count");
  auto total = unsignedMember(j, "total_size");
  auto version = unsignedMember(j, "ip_version");
  // The 32-bit limit on the node count also keeps the later multiplication by 8 from overflowing.
  if (!nodes || !total || !version || *nodes > UINT32_MAX) return std::nullopt;
  meta.node_count = *nodes;
  meta.total_size = *total;
  meta.ip_version = static_cast<unsigned>(*version & 3);
  if (auto it = j.find("build"); it != j.end() && it->is_number_integer()) {
    meta.build = it->get<std::int64_t>();
  }
  auto fields = j.find("fields");
  if (fields == j.end() || !fields->is_array()) return std::nullopt;
  for (const auto& f : *fields) {
    if (!f.is_string()) return std::nullopt;
    meta.fields.push_back(f.get<std::string>());
  }
  auto languages = j.find("languages");
  if (languages == j.end() || !languages->is_object()) return std::nullopt;
  for (const auto& [name, value] : languages->items()) {
    auto offset = unsignedValue(value);
    if (!offset) return std::nullopt;
    meta.languages[name] = static_cast<std::size_t>(*offset);
  }
  return meta;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  // Longer than any address text; also keeps the copy below small.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  Address a;
  if (s.find(':') == std::string::npos) {
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
    a.bytes[10] = a.bytes[11] = 0xff;
    std::copy(v4, v4 + 4, a.bytes.begin() + 12);
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Mapped addresses written in IPv6 notation are marked as IPv4 too, so both spellings take the
  // same path through the tree.
  a.v4 = std::equal(kMapped, kMapped + 12, a.bytes.begin());
  return a;
}

std::optional<Reader> Reader::FromFile(const std::string& path) {
  auto bytes = ReadRegularFile(path);
  if (!bytes) return std::nullopt;
  return FromBytes(std::move(*bytes));
}

std::optional<Reader> Reader::FromBytes(std::string bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::uint64_t meta_length = readBe32(bytes, 0);
  // Computed in 64 bits, so even a length of 0xffffffff cannot wrap around and pass.
  if (4 + meta_length > bytes.size()) return std::nullopt;
  auto meta = parseMeta(std::string_view(bytes).substr(4, meta_length));
  if (!meta) return std::nullopt;
  std::uint64_t data_start = 4 + meta_length;
  if (meta->total_size != bytes.size() - data_start) return std::nullopt;
  // Together with the previous check this proves that the whole node array lies inside the bytes,
  // which child() relies on.
  if (static_cast<std::uint64_t>(meta->node_count) * 8 > meta->total_size) return std::nullopt;

  Reader r;
  r.bytes_ = std::move(bytes);
  r.data_start_ = data_start;
  r.meta_ = std::move(*meta);
  std::uint64_t node = 0;
  // Walks the fixed prefix of mapped addresses, 80 zero bits and then 16 one bits, once for all
  // IPv4 look-ups. If the walk leaves the nodes early, the value kept is already a record pointer
  // or the "no entry" mark, and Find uses it as it is.
  for (unsigned i = 0; i < 96 && node < r.meta_.node_count; ++i) node = r.child(node, i >= 80 ? 1 : 0);
  r.v4_root_ = node;
  return r;
}

// Requires node < node_count; there is no bounds check here.
std::uint64_t Reader::child(std::uint64_t node, unsigned bit) const {
  return readBe32(bytes_, data_start_ + node * 8 + bit * 4);
}

std::optional<std::string_view> Reader::record(std::uint64_t node) const {
  // The record offset counts from the end of the node array. With 100 nodes, the value 102 means
  // offset 2, thus byte 802 of the data.
  std::uint64_t at = node - meta_.node_count + static_cast<std::uint64_t>(meta_.node_count) * 8;
  if (at + 2 > meta_.total_size) return std::nullopt;
  std::size_t pos = data_start_ + at;
  std::uint64_t size = static_cast<unsigned char>(bytes_[pos]) << 8 | static_cast<unsigned char>(bytes_[pos + 1]);
  // The length comes from the file, so the end of the record is checked as well as its start.
  if (at + 2 + size > meta_.total_size) return std::nullopt;
  return std::string_view(bytes_).substr(pos + 2, size);
}

std::optional<Fields> Reader::Find(std::string_view address, std::string_view language) const {
  auto lang = meta_.languages.find(std::string(language));
  if (lang == meta_.languages.end()) return std::nullopt;
  auto addr = ParseAddress(address);
  if (!addr) return std::nullopt;
  if (addr->v4 ? !SupportsIPv4() : !SupportsIPv6()) return std::nullopt;

  const std::uint64_t count = meta_.node_count;
  std::uint64_t node = addr->v4 ? v4_root_ : 0;
  unsigned first = addr->v4 ? 96 : 0;
  // An IPv4 address starts at bit 96, the top bit of byte 12, because the root it starts from
  // already stands for the first 96 bits.
  for (unsigned i = first; i < 128 && node < count; ++i) {
    node = child(node, addr->bytes[i / 8] >> (7 - i % 8) & 1);
  }
  // Equal to count is a miss; below count means that all 128 bits were used up without reaching a
  // record.
  if (node <= count) return std::nullopt;

  auto text = record(node);
  if (!text) return std::nullopt;
  std::vector<std::string_view> values;
  // Empty values are kept, so positions stay aligned: "a", tab, tab, "b" gives three values.
  for (std::size_t start = 0;;) {
    std::size_t tab = text->find('\t', start);
    values.push_back(text->substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  const std::size_t offset = lang->second;
  // The first test guards the subtraction in the second from wrapping. With three fields and
  // offset 3, a record needs at least six values.
  if (offset > values.size() || meta_.fields.size() > values.size() - offset) return std::nullopt;
  Fields result;
  for (std::size_t i = 0; i < meta_.fields.size(); ++i) {
    result.emplace(meta_.fields[i], std::string(values[offset + i]));
  }
  return result;
}

}  // namespace tools::ipdb
