#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An answer held whole until it is sent.
struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
};

// How the body after a head ends.
enum class Framing {
  Length,   // Content-Length
  Chunked,  // Transfer-Encoding: chunked (HTTP/1.1 only)
  Close,    // at the end of the connection
};

// What a response head says, besides the handler's own headers.
struct HeadLine {
  unsigned version = 11;  // 10 or 11
  unsigned status = 200;
  Framing framing = Framing::Length;
  std::size_t contentLength = 0;  // with Framing::Length
  // The Connection header's token, or empty for none (see ConnectionToken).
  std::string_view connection;
};

// The Connection token that tells a client of `version` whether the
// connection stays open, where that differs from the version's default:
// "close" on HTTP/1.1, "keep-alive" on HTTP/1.0, else empty.
std::string_view ConnectionToken(unsigned version, bool keepAlive);

// Whether a response with this status has no body, and so no framing either.
bool HasNoBody(unsigned status);

// Appends a response head: the status line, `headers` in order, Date, the
// framing and Connection headers, and the blank line. An interim (1xx)
// response gets the status line alone.
void AppendHead(std::string& out, const HeadLine& line,
                std::span<const std::pair<std::string, std::string>> headers);

}  // namespace http
