// Reader of IP-location databases in IPIP's IPDB format.
//
// Layout: a 4-byte big-endian length L, L bytes of JSON metadata, then total_size bytes of data:
// node_count nodes of two 4-byte big-endian children (bit 0, bit 1), followed by the records.
// A child equal to node_count means "no entry"; a larger one points at the record that starts
// (child - node_count) bytes after the node array: a 2-byte big-endian length and the values of
// all languages joined by tabs. IPv4 lives below ::ffff:0:0/96 of the same tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::ipdb {

struct Meta {
  std::int64_t build = 0;
  unsigned ip_version = 0;  // bit 0: IPv4, bit 1: IPv6
  // Language -> position of its first value among the tab-separated values of a record.
  std::map<std::string, std::size_t> languages;
  std::size_t node_count = 0;
  std::size_t total_size = 0;
  std::vector<std::string> fields;
};

// An address as 16 bytes; IPv4 (also written as ::ffff:a.b.c.d) is held in its mapped form.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
};

// Nothing unless the text is a plain IPv4 dotted quad or an IPv6 address.
std::optional<Address> ParseAddress(std::string_view text);

// Field name -> value.
using Fields = std::map<std::string, std::string>;

class Reader {
 public:
  // Nothing when the bytes are not a complete, consistent database.
  static std::optional<Reader> FromBytes(std::string bytes);
  static std::optional<Reader> FromFile(const std::string& path);

  // The record of the most specific network holding the address, in the given language;
  // nothing for an invalid address, a miss, an unknown language or a damaged record.
  std::optional<Fields> Find(std::string_view address, std::string_view language) const;

  const Meta& meta() const { return meta_; }
  bool SupportsIPv4() const { return (meta_.ip_version & 1) != 0; }
  bool SupportsIPv6() const { return (meta_.ip_version & 2) != 0; }

 private:
  Reader() = default;
  std::uint64_t child(std::uint64_t node, unsigned bit) const;
  std::optional<std::string_view> record(std::uint64_t node) const;

  std::string bytes_;
  std::size_t data_start_ = 0;
  Meta meta_;
  std::uint64_t v4_root_ = 0;
};

}  // namespace tools::ipdb
