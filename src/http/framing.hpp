#pragma once

#include <utility>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace http {

using RequestHead = boost::beast::http::request_header<boost::beast::http::fields>;

// Whether a request head may be served as sent, by the rules of RFC 9112
// sections 3.2 and 6 (the parser has already refused any version but HTTP/1.0
// and HTTP/1.1 and a malformed Content-Length). A head that fails is answered
// 400 and its connection closed, so its body is never read as a request.
//
// - Host: exactly one on HTTP/1.1, at most one on HTTP/1.0, holding only
//   characters a host and port can have.
// - Transfer-Encoding: only a single "chunked", only on HTTP/1.1, never beside
//   Content-Length. Any other coding or list, known or not, fails: the server
//   decodes no coding but chunked.
bool FollowsFramingRules(const RequestHead& head);

}  // namespace http
