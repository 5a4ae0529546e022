// Which precompressed copy a client gets from its Accept-Encoding header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/accept_encoding.h"

namespace {

struct Case {
  const char* header;
  std::vector<std::string_view> offered;
  const char* want;  // "" is identity
};

TEST(PickEncoding, FollowsTheClientsRatingsAndTheServersOrder) {
  const std::vector<std::string_view> both{"br", "gzip"};
  const Case cases[] = {
      // What browsers send: brotli, the smaller, first.
      {"gzip, deflate, br, zstd", both, "br"},
      {"gzip, deflate", both, "gzip"},
      {"br", {"gzip"}, ""},  // the only copy offered is not taken
      // No header, an empty one, or only codings the server lacks.
      {"", both, ""},
      {"   ", both, ""},
      {"deflate, zstd", both, ""},
      // q-values: higher wins, zero refuses, the offered order breaks ties.
      {"br;q=0.5, gzip;q=0.8", both, "gzip"},
      {"br;q=0, gzip", both, "gzip"},
      {"br;q=0, gzip;q=0", both, ""},
      {"gzip;q=1.0, br;q=1", both, "br"},
      {"gzip;q=0.001", both, "gzip"},
      // Letter case, blanks and the old alias.
      {"GZIP ; Q=0.9 , BR;q=0.2", both, "gzip"},
      {"x-gzip", both, "gzip"},
      // "*" rates every coding not named.
      {"*", both, "br"},
      {"*;q=0.3, br;q=0", both, "gzip"},
      {"*;q=0", both, ""},
      // Identity named with a higher rating wins; unnamed it is no preference.
      {"identity, gzip;q=0.5", both, ""},
      {"identity;q=0.5, gzip", both, "gzip"},
      {"gzip;q=0.5", both, "gzip"},
      // Refusing identity as well as every copy still gets the plain bytes.
      {"identity;q=0, br;q=0, gzip;q=0", both, ""},
      // A q-value that does not parse drops its item instead of rating it 1.
      {"br;q=2, gzip", both, "gzip"},
      {"br;q=0.5x, gzip;q=0.1", both, "gzip"},
      {"br;q=, gzip;q=0.1", both, "gzip"},
      {"br;q=1.5", both, ""},
      {",, ,br", both, "br"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(web::PickEncoding(c.header, c.offered), c.want);
  }
}

}  // namespace
