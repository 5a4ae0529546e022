// Writer of IPDB databases, for tests and the ipdb_build tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools::ipdb {

struct Entry {
  std::string network;                           // "10.0.0.0/8", "2001:db8::/32"; no "/" is one host
  std::vector<std::vector<std::string>> values;  // per language, one value per field
};

// The bytes of a database holding the entries; where networks nest, the most specific one
// answers. Throws std::invalid_argument naming the faulty entry (bad network, duplicate
// network, wrong number of values, a tab or line break in a value, a record too long).
std::string Build(const std::vector<Entry>& entries, const std::vector<std::string>& languages,
                  const std::vector<std::string>& fields, std::int64_t build_time = 0);

}  // namespace tools::ipdb
