// Writes an IPDB city database from a text list, one network a line:
//   CIDR<TAB>country<TAB>region<TAB>city
// Blank lines and lines starting with "#" are skipped; missing trailing columns are empty.
// Usage: ipdb_build INPUT OUTPUT   (INPUT "-" reads standard input)

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/ipdb_writer.h"

namespace {

// Keeps empty columns, so a line with n tabs gives n + 1 parts: "a\t\tb" becomes "a", "" and "b".
// The result has at least one part, even for an empty line.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

std::vector<tools::ipdb::Entry> readEntries(std::istream& in, const std::string& name) {
  std::vector<tools::ipdb::Entry> entries;
  std::string line;
  // Skipped lines are numbered too, so the number in an error message is the line's place in the
  // input.
  for (int number = 1; std::getline(in, line); ++number) {
    // getline leaves the carriage return of a CRLF line, which would otherwise become part of the
    // last column.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> parts = splitTabs(line);
    // Checked before the resize, which would silently drop the extra columns.
    if (parts.size() > 4) {
      throw std::runtime_error(name + ":" + std::to_string(number) + ": more than 4 columns");
    }
    parts.resize(4);
    entries.push_back({parts[0], {{parts[1], parts[2], parts[3]}}});
  }
  // The loop ends at the end of input and on a read failure alike; only this check tells them
  // apart and keeps a truncated list from being built.
  if (in.bad()) throw std::runtime_error(name + ": read error");
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " INPUT OUTPUT\n"
              << "  INPUT: lines of CIDR<TAB>country<TAB>region<TAB>city, \"-\" for standard input\n";
    // Exit status 2 means wrong usage, 1 a failure while reading, building or writing.
    return 2;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];
  try {
    std::vector<tools::ipdb::Entry> entries;
    if (input == "-") {
      entries = readEntries(std::cin, "<stdin>");
    } else {
      std::ifstream in(input);
      if (!in) throw std::runtime_error(input + ": cannot open");
      entries = readEntries(in, input);
    }
    // The field names stand in the order in which readEntries stores the columns. Building comes
    // before any file is opened for writing, so bad input leaves the existing output alone.
    std::string bytes = tools::ipdb::Build(entries, {"CN"}, {"country_name", "region_name", "city_name"},
                                           static_cast<std::int64_t>(std::time(nullptr)));
    // Written beside the target and renamed, so a running server never reads half a file.
    const std::string temp = output + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Closed before the check because buffered bytes may reach the disk only now, and a full
      // disk would show up only here.
      out.close();
      if (!out) throw std::runtime_error(temp + ": write error");
    }
    // The temporary name differs only by its suffix, so both lie in the same directory and the
    // rename replaces the target in one step.
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
      std::remove(temp.c_str());
      throw std::runtime_error(output + ": cannot replace");
    }
    std::cout << "wrote " << output << ": " << entries.size() << " networks, " << bytes.size() << " bytes\n";
  } catch (const std::exception& e) {
    std::cerr << "ipdb_build: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
