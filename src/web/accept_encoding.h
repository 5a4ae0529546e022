// The content coding a client takes best, from its Accept-Encoding header.
#pragma once

#include <string_view>
#include <vector>

namespace web {

// Which of `offered` (codings the server holds for this answer, most wanted
// first) to send: the one of highest q-value above zero, unless the client
// names identity with a higher one; among equal q-values the earlier offered. An empty
// result means identity, also when the client refuses every choice (the
// plain bytes are then still better than a 406). A missing header takes
// identity, as a client that sends none may not decode anything.
std::string_view PickEncoding(std::string_view accept_encoding, const std::vector<std::string_view>& offered);

}  // namespace web
