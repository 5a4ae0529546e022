// The IPDB reader over arbitrary files: it must refuse or answer, never read
// outside the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/ipdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = tools::ipdb::Reader::FromBytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!reader) return 0;
  for (const char* address : {"1.2.3.4", "127.0.0.1", "255.255.255.255", "0.0.0.0", "::1", "2001:db8::1"}) {
    for (const char* language : {"CN", "EN"}) reader->Find(address, language);
  }
  return 0;
}
