/*
 * Makes one HTTP POST per call on a fresh connection, plain or TLS as the endpoint says, and
 * reduces the answer to its status number. Post resolves the host, builds the message with
 * Request, connects, and leaves the write and read to Exchange, which serves both kinds of stream.
 * A network error ends the call with a failure that names the step, while a status such as 500 is
 * a normal result for the caller to judge. The context from ClientTls has to exist before the
 * first Post and is used by reference.
 */
#include "webhooks/sender.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>

namespace webhooks {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace {

// What a receiver's answer may hold; only its status matters.
constexpr std::uint64_t kAnswerBodyLimit = std::uint64_t{64} * 1024;

failure::Failure Failed(std::string_view step, const boost::system::error_code& error) {
  return failure::Fault(fmt::format("{}: {}", step, error.message()));
}

http::request<http::string_body> Request(const Endpoint& endpoint, const HeaderList& headers,
                                         const std::string& body) {
  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> request{http::verb::post, endpoint.target, 11};
  request.set(http::field::host, endpoint.host);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::user_agent, "flight-booking-webhooks");
  // The connection serves a single request, so the receiver is told not to keep it open.
  request.set(http::field::connection, "close");
  // set replaces a field of the same name, so an entry in `headers` wins over the defaults above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Must follow the body: it derives Content-Length from the body's size.
  request.prepare_payload();
  return request;
}

// Writes the request and reads the answer's status on a connected stream.
template <class Stream>
asio::awaitable<failure::Expected<unsigned>> Exchange(Stream& stream,
                                                      http::request<http::string_body>& request) {
  boost::system::error_code error;
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Failed("sending", error);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer body over 64 KiB ends the read with an error, so the attempt fails whatever its
  // status was.
  parser.body_limit(kAnswerBodyLimit);
  // Reads the whole message, not just the status line; an answer cut off midway is therefore a
  // failure.
  co_await http::async_read(stream, buffer, parser,
                            asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Failed("reading the answer", error);
  co_return parser.get().result_int();
}

}  // namespace

failure::Expected<std::shared_ptr<asio::ssl::context>> ClientTls(const std::string& caFile) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code error;
  // Without verify_peer an OpenSSL client completes the handshake even when the certificate does
  // not check out.
  tls->set_verify_mode(asio::ssl::verify_peer, error);
  // A named file takes the place of the system's store; the two are not combined.
  if (caFile.empty()) {
    tls->set_default_verify_paths(error);
  } else {
    tls->load_verify_file(caFile, error);
  }
  if (error) {
    return failure::BadInput(fmt::format("WEBHOOK_CA_FILE cannot be read: {}", error.message()));
  }
  return tls;
}

asio::awaitable<failure::Expected<unsigned>> Post(const Endpoint& endpoint, asio::ssl::context& tls,
                                                  const HeaderList& headers,
                                                  const std::string& body,
                                                  std::chrono::milliseconds timeout) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  // getaddrinfo runs on the resolver's own thread, never on the loop's.
  asio::ip::tcp::resolver resolver(executor);
  const auto addresses = co_await resolver.async_resolve(
      endpoint.host, endpoint.port, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Failed("resolving the host", error);
  http::request<http::string_body> request = Request(endpoint, headers, body);

  // `tls` is not touched on this path.
  if (!endpoint.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_after(timeout);  // every step below, together
    co_await stream.async_connect(addresses, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return Failed("connecting", error);
    // Awaited here rather than handed back, since Exchange holds references to the stream and the
    // request in this frame.
    co_return co_await Exchange(stream, request);
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  // The timer belongs to the TCP stream beneath the TLS layer. Set once before connecting, it is
  // one deadline for the connect, handshake, write and read, not a fresh allowance for each.
  beast::get_lowest_layer(stream).expires_after(timeout);
  // The name the certificate must carry, and the one the server picks it by.
  stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  // Has to precede the handshake, whose first message carries the name. OpenSSL returns 1 on
  // success.
  if (SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()) != 1) {
    co_return failure::Fault("TLS: the host name cannot be sent");
  }
  co_await beast::get_lowest_layer(stream).async_connect(
      addresses, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Failed("connecting", error);
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Failed("TLS handshake", error);
  co_return co_await Exchange(stream, request);
}

}  // namespace webhooks
