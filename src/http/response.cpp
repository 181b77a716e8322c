/*
 * Builds the text of response heads by appending to a string the caller owns. AppendHead drives
 * the helpers and picks the framing from the status first, then from the HeadLine, whose
 * connection token callers can get from ConnectionToken. The date cache is the only state kept
 * between calls.
 */
#include "http/response.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

namespace http {
namespace {

// The Date header's value, formatted once per second per loop.
std::string_view HttpDate() {
  // One copy per thread, so no lock is needed. The returned view points into the cached string and
  // holds until a later call on the same thread reformats it; AppendHead copies it at once.
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(text, length);
    cachedSecond = now;
  }
  return cached;
}

void AppendNumber(std::string& out, std::size_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string_view ConnectionToken(unsigned version, bool keepAlive) {
  if (version >= 11) return keepAlive ? std::string_view{} : "close";
  return keepAlive ? "keep-alive" : std::string_view{};
}

bool HasNoBody(unsigned status) { return (status >= 100 && status < 200) || status == 204; }

void AppendHead(std::string& out, const HeadLine& line,
                std::span<const std::pair<std::string, std::string>> headers) {
  out += line.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  AppendNumber(out, line.status);
  out += ' ';
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(line.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (line.status >= 100 && line.status < 200) {
    out += "\r\n";
    return;
  }
  for (const auto& [name, value] : headers) AppendHeader(out, name, value);
  AppendHeader(out, "Date", HttpDate());
  // Tested before the framing, so a 204 sent with Framing::Length gets no Content-Length: 0.
  if (HasNoBody(line.status)) {
    // No framing: the head is the whole response.
  } else if (line.framing == Framing::Length) {
    // A HEAD answer states its full body size here, though Session::Send leaves the body out.
    out += "Content-Length: ";
    AppendNumber(out, line.contentLength);
    out += "\r\n";
  } else if (line.framing == Framing::Chunked) {
    AppendHeader(out, "Transfer-Encoding", "chunked");
  }
  if (!line.connection.empty()) AppendHeader(out, "Connection", line.connection);
  out += "\r\n";
}

}  // namespace http
