// Identifiers and secrets from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

// A new random UUID (version 4): 36 lower-case characters, 8-4-4-4-12.
std::string Uuid();

// n random bytes.
std::string RandomBytes(std::size_t n);

// n characters drawn uniformly from A-Z, a-z and 0-9.
std::string RandomAlnum(std::size_t n);

}  // namespace tools
