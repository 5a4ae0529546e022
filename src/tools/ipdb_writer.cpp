/*
 * Builds a complete IP-location database in memory from a list of networks and their values. Each
 * network is parsed and put into a binary trie, while equal record texts are stored once and
 * shared by index. The record area is laid out next, and then the trie is flattened into the node
 * array, whose entries need the node count and the record offsets to be known. Metadata is made
 * last, from the finished sizes, and written first. Input that breaks a rule ends the build with
 * std::invalid_argument.
 */
#include "tools/ipdb_writer.h"

#include <cstddef>
#include <deque>
#include <map>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/ipdb.h"

namespace tools::ipdb {

namespace {

constexpr int kNone = -1;

struct TrieNode {
  int child[2] = {kNone, kNone};
  // Index into the list of distinct record texts, not a byte offset.
  int record = kNone;
  bool keep = false;  // stays an inner node even without children
};

struct Network {
  Address address;
  unsigned prefix = 0;  // bits of the 128-bit form
};

Network parseNetwork(const std::string& text) {
  std::size_t slash = text.find('/');
  auto address = ParseAddress(std::string_view(text).substr(0, slash));
  if (!address) throw std::invalid_argument("invalid network: " + text);
  unsigned width = address->v4 ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string::npos) {
    std::string digits = text.substr(slash + 1);
    // At most three digits reach stoul, so it can neither overflow nor meet a sign or a space.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > width) {
      throw std::invalid_argument("invalid prefix length: " + text);
    }
    prefix = static_cast<unsigned>(std::stoul(digits));
  }
  // IPv4 prefixes are moved behind the 96 mapped bits: a /8 becomes 104, while an IPv6 prefix is
  // unchanged.
  return {*address, prefix + (128 - width)};
}

unsigned bitAt(const Address& a, unsigned i) { return a.bytes[i / 8] >> (7 - i % 8) & 1; }

// Nodes refer to each other by index in one vector, with the root at 0. A node is created by
// insert as part of a path that ends in a record, or by the constructor with keep set, so a node
// that is not inner has a record.
class Trie {
 public:
  Trie() {
    nodes_.emplace_back();
    // The IPv4 part of the tree (::ffff:0:0/96) always exists, as readers locate it by walking.
    int node = 0;
    // Bits 80 to 95 are ones and those before them zeros, the same walk the reader makes when it
    // loads a database.
    for (unsigned i = 0; i < 96; ++i) {
      node = step(node, i >= 80 ? 1 : 0);
      nodes_[node].keep = true;
    }
  }

  // False when the network already has a record.
  bool insert(const Network& n, int record) {
    int node = 0;
    for (unsigned i = 0; i < n.prefix; ++i) node = step(node, bitAt(n.address, i));
    if (nodes_[node].record != kNone) return false;
    nodes_[node].record = record;
    return true;
  }

  const std::vector<TrieNode>& nodes() const { return nodes_; }

  // Tells which nodes get a place in the output array. The root counts even when the trie is
  // otherwise bare, and a plain leaf is replaced by a pointer to its record.
  bool inner(int node) const {
    const TrieNode& t = nodes_[node];
    return node == 0 || t.keep || t.child[0] != kNone || t.child[1] != kNone;
  }

 private:
  // Uses indexes throughout, because emplace_back may move the nodes and leave a reference
  // dangling.
  int step(int node, unsigned bit) {
    if (nodes_[node].child[bit] == kNone) {
      nodes_[node].child[bit] = static_cast<int>(nodes_.size());
      nodes_.emplace_back();
    }
    return nodes_[node].child[bit];
  }

  std::vector<TrieNode> nodes_;
};

void appendBe32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16 & 0xff));
  out.push_back(static_cast<char>(v >> 8 & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Joins the values of all languages in order, so a language's values start at its index times the
// number of fields. Tabs are refused since they separate values.
std::string recordText(const Entry& e, std::size_t languages, std::size_t fields) {
  if (e.values.size() != languages) {
    throw std::invalid_argument("network " + e.network + ": expected values for " +
                                std::to_string(languages) + " languages");
  }
  std::string text;
  bool first = true;
  for (const auto& values : e.values) {
    if (values.size() != fields) {
      throw std::invalid_argument("network " + e.network + ": expected " + std::to_string(fields) +
                                  " values per language");
    }
    for (const auto& v : values) {
      if (v.find_first_of("\t\r\n") != std::string::npos) {
        throw std::invalid_argument("network " + e.network + ": tab or line break in a value");
      }
      if (!first) text.push_back('\t');
      first = false;
      text += v;
    }
  }
  // The length is stored in two bytes.
  if (text.size() > 0xffff) throw std::invalid_argument("network " + e.network + ": record too long");
  return text;
}

}  // namespace

std::string Build(const std::vector<Entry>& entries, const std::vector<std::string>& languages,
                  const std::vector<std::string>& fields, std::int64_t build_time) {
  if (languages.empty() || fields.empty()) throw std::invalid_argument("no languages or no fields");

  Trie trie;
  std::vector<std::string> records;
  std::map<std::string, int> record_index;
  unsigned ip_version = 0;
  for (const Entry& e : entries) {
    Network n = parseNetwork(e.network);
    ip_version |= n.address.v4 ? 1 : 2;
    // Networks with identical values share one record; the index given here is used only when the
    // text is new.
    auto [it, added] = record_index.try_emplace(recordText(e, languages.size(), fields.size()),
                                                static_cast<int>(records.size()));
    if (added) records.push_back(it->first);
    if (!trie.insert(n, it->second)) throw std::invalid_argument("duplicate network: " + e.network);
  }
  // Without entries there is no family to derive, so both bits are set.
  if (ip_version == 0) ip_version = 3;

  // Record area: an empty record first, since offset 0 would read as "no entry".
  std::string area(2, '\0');
  std::vector<std::uint64_t> record_offset;
  for (const auto& text : records) {
    // Offsets are taken before the length bytes are added, and the first is 2 because of the empty
    // record in front.
    record_offset.push_back(area.size());
    area.push_back(static_cast<char>(text.size() >> 8));
    area.push_back(static_cast<char>(text.size() & 0xff));
    area += text;
  }

  const auto& nodes = trie.nodes();
  std::uint64_t node_count = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) node_count += trie.inner(static_cast<int>(i)) ? 1 : 0;
  // Each child is a 32-bit number, and the largest one possible is below this sum, so the
  // narrowing casts that follow lose nothing.
  if (node_count + area.size() > UINT32_MAX) throw std::invalid_argument("database too large");
  auto pointTo = [&](int record) -> std::uint32_t {
    return static_cast<std::uint32_t>(record == kNone ? node_count : node_count + record_offset[record]);
  };

  // Inner nodes are numbered breadth first from the root; a record set on an inner node
  // covers every part of its subtree that no more specific record claims.
  std::string node_bytes;
  std::deque<std::pair<int, int>> queue{{0, kNone}};  // trie node, inherited record
  std::uint32_t next_index = 1;
  while (!queue.empty()) {
    auto [node, inherited] = queue.front();
    queue.pop_front();
    int covering = nodes[node].record != kNone ? nodes[node].record : inherited;
    for (unsigned bit = 0; bit < 2; ++bit) {
      int c = nodes[node].child[bit];
      if (c == kNone) {
        appendBe32(node_bytes, pointTo(covering));
      } else if (trie.inner(c)) {
        // The number is given out when the child is queued. As the queue is first in, first out,
        // nodes are written in that same order, so node i takes up the 8 bytes from i * 8.
        appendBe32(node_bytes, next_index++);
        queue.emplace_back(c, covering);
      } else {
        // A leaf's own record wins over the covering one.
        appendBe32(node_bytes, pointTo(nodes[c].record));
      }
    }
  }

  nlohmann::json meta;
  meta["build"] = build_time;
  meta["ip_version"] = ip_version;
  nlohmann::json langs = nlohmann::json::object();
  // With three fields, the first language starts at 0 and the second at 3.
  for (std::size_t k = 0; k < languages.size(); ++k) langs[languages[k]] = k * fields.size();
  // A repeated name overwrites its key, which leaves the object smaller than the list.
  if (langs.size() != languages.size()) throw std::invalid_argument("duplicate language");
  meta["languages"] = langs;
  meta["node_count"] = node_count;
  meta["total_size"] = node_bytes.size() + area.size();
  meta["fields"] = fields;
  std::string meta_text = meta.dump();

  std::string out;
  appendBe32(out, static_cast<std::uint32_t>(meta_text.size()));
  out += meta_text;
  out += node_bytes;
  out += area;
  return out;
}

}  // namespace tools::ipdb
