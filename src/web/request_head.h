// Rules of RFC 9112 for a request head that Beast leaves to its user (internal
// to web/; the fuzz targets use it too).
#pragma once

#include "web/asio.h"

namespace web {

// False for a head that must be answered 400 and the connection closed: a
// Transfer-Encoding whose last coding is not chunked (its body cannot be
// delimited, and what follows would be read as another request), one together
// with Content-Length, and HTTP/1.1 without exactly one Host.
template <class Fields>
bool AcceptableHead(const http::request_header<Fields>& header, bool chunked) {
  auto hosts = header.count(http::field::host);
  if (hosts > 1 || (header.version() >= 11 && hosts == 0)) return false;
  if (header.count(http::field::transfer_encoding) != 0) {
    if (!chunked || header.count(http::field::content_length) != 0) return false;
  }
  return true;
}

}  // namespace web
