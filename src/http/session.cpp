#include "http/session.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <ctime>

#include "http/framing.hpp"
#include "http/limits.hpp"
#include "router/context.hpp"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::atomic<int> liveSessions{0};

namespace {

std::string PeerAddressOf(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// The Date header, formatted once per second per loop.
const std::string& HttpDate() {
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

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

using Response = bhttp::response<bhttp::string_body>;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

Response PlainAnswer(bhttp::status status, unsigned version, std::string body) {
  Response response{status, version};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

Response TooLarge(unsigned version) {
  Response response{bhttp::status::payload_too_large, version};
  response.set(bhttp::field::content_type, "application/json; charset=utf-8");
  response.body() = R"({"error":"Request body too large"})";
  return response;
}

}  // namespace

Session::Session(Loop& loop, const router::Router& router, asio::ip::tcp::socket socket)
    : loop_(loop), router_(router), stream_(std::move(socket)) {
  peerAddress_ = PeerAddressOf(stream_.socket());
  loop_.sessions.insert(this);
  ++liveSessions;
}

Session::~Session() {
  loop_.sessions.erase(this);
  --liveSessions;
}

void Session::Drain() {
  if (idle_) stream_.cancel();
}

asio::awaitable<void> Session::Run() {
  while (!loop_.draining) {
    const bool requestArrived = co_await WaitForRequest();
    if (!requestArrived) break;
    const bool keepAlive = co_await ServeOne();
    if (!keepAlive) break;
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.close();
}

asio::awaitable<bool> Session::WaitForRequest() {
  if (buffer_.size() > 0) co_return true;  // a pipelined request is already here
  idle_ = true;
  stream_.expires_after(limits::kIdleTimeout);
  boost::system::error_code ec;
  const std::size_t n = co_await stream_.async_read_some(
      buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
  idle_ = false;
  buffer_.commit(n);
  co_return !ec && !loop_.draining;
}

asio::awaitable<bool> Session::ServeOne() {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(limits::kMaxHeaderBytes);
  parser.body_limit(limits::kMaxBodyBytes);
  boost::system::error_code ec;

  stream_.expires_after(limits::kReadTimeout);
  co_await bhttp::async_read_header(stream_, buffer_, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await RefuseUnread(ec, parser.get().version());
    co_return false;
  }
  const auto& head = parser.get();
  // A head that breaks the framing rules, or names a target in no form served
  // here, is refused before its body is read and the connection closes:
  // nothing after it can be trusted to be a request.
  auto target = ParseTarget(head.target());
  if (!FollowsFramingRules(head) || !target) {
    co_await Refuse(PlainAnswer(bhttp::status::bad_request, head.version(), "400 Bad Request"));
    co_return false;
  }
  if (head[bhttp::field::expect] == "100-continue") {
    co_await bhttp::async_write(stream_, Response{bhttp::status::continue_, head.version()},
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_await bhttp::async_read(stream_, buffer_, parser,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await RefuseUnread(ec, head.version());
    co_return false;
  }

  const Request request = parser.release();
  std::optional<Response> response = co_await Handle(request, std::move(*target));
  if (!response) co_return AfterStream();
  const bool keepAlive = request.keep_alive() && !loop_.draining;
  response->keep_alive(keepAlive);
  co_await Send(std::move(*response));
  co_return keepAlive;
}

asio::awaitable<std::optional<Session::Response>> Session::Handle(const Request& request,
                                                                  Target target) {
  router::Context ctx(request, std::move(target.path), target.rawQuery, peerAddress_);
  answering_ = &request;
  streaming_ = Streaming::No;
  ctx.SetStream(this);
  co_await router_.Serve(ctx);
  if (streaming_ != Streaming::No) co_return std::nullopt;

  Response response{static_cast<bhttp::status>(ctx.Status()), request.version()};
  for (const auto& [name, value] : ctx.ResponseHeaders()) response.set(name, value);
  response.set(bhttp::field::date, HttpDate());
  response.body() = ctx.TakeResponseBody();
  response.prepare_payload();
  if (request.method() == bhttp::verb::head) response.body().clear();
  co_return response;
}

bool Session::CanStream() const { return answering_->method() != bhttp::verb::head; }

// HTTP/1.1 gets chunks, so the connection can carry on after the last one;
// HTTP/1.0 has no chunks: the body runs to the end of the connection.
asio::awaitable<bool> Session::Begin(const router::Context& ctx) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(ctx.Status()),
                                          answering_->version()};
  for (const auto& [name, value] : ctx.ResponseHeaders()) head.set(name, value);
  head.set(bhttp::field::date, HttpDate());
  chunked_ = answering_->version() >= 11;
  streamKeepsAlive_ = chunked_ && answering_->keep_alive() && !loop_.draining;
  head.chunked(chunked_);
  head.keep_alive(streamKeepsAlive_);
  streaming_ = Streaming::Open;
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  stream_.expires_after(limits::kWriteTimeout);
  boost::system::error_code ec;
  co_await bhttp::async_write_header(stream_, serializer,
                                     asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> Session::Write(std::string_view part) {
  if (part.empty()) co_return true;  // an empty chunk would end the body
  char size[24];
  char* sizeEnd = std::to_chars(size, size + sizeof size - 2, part.size(), 16).ptr;
  *sizeEnd++ = '\r';
  *sizeEnd++ = '\n';
  const std::array<asio::const_buffer, 3> chunk{
      asio::buffer(size, static_cast<std::size_t>(sizeEnd - size)), asio::buffer(part),
      asio::buffer(kCrlf)};
  const std::array<asio::const_buffer, 1> plain{asio::buffer(part)};
  stream_.expires_after(limits::kWriteTimeout);
  boost::system::error_code ec;
  if (chunked_) {
    co_await asio::async_write(stream_, chunk, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(stream_, plain, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

asio::awaitable<bool> Session::End() {
  if (chunked_) {
    stream_.expires_after(limits::kWriteTimeout);
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(kLastChunk),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  streaming_ = Streaming::Ended;
  co_return true;
}

// A streamed answer that never reached its end is reset rather than closed:
// a client then sees an error, never a short body it might take for the whole.
bool Session::AfterStream() {
  if (streaming_ == Streaming::Ended) return streamKeepsAlive_;
  boost::system::error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream_.close();
  return false;
}

asio::awaitable<void> Session::Send(Response response) {
  stream_.expires_after(limits::kWriteTimeout);
  boost::system::error_code ec;
  co_await bhttp::async_write(stream_, response, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) stream_.close();
}

// Answers a request that failed to arrive whole, when it is the client's
// fault; a connection that broke or timed out just closes.
asio::awaitable<void> Session::RefuseUnread(const boost::system::error_code& ec, unsigned version) {
  if (ec == bhttp::error::header_limit) {
    co_await Refuse(PlainAnswer(bhttp::status::request_header_fields_too_large, version,
                                "431 Request Header Fields Too Large"));
  } else if (ec == bhttp::error::body_limit) {
    // The parser weighs a declared Content-Length as soon as the head is in.
    co_await Refuse(TooLarge(version));
  } else if (IsParseError(ec)) {
    co_await Refuse(PlainAnswer(bhttp::status::bad_request, version, "400 Bad Request"));
  }
}

// Answers a request that will not be read any further, then closes.
asio::awaitable<void> Session::Refuse(Response response) {
  // Said outright even to HTTP/1.0, whose default is to close anyway.
  response.set(bhttp::field::connection, "close");
  response.prepare_payload();
  co_await Send(std::move(response));
  co_await Linger();
}

asio::awaitable<void> Session::Linger() {
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(limits::kLingerTimeout);
  std::size_t drained = 0;
  char scratch[16 * 1024];
  while (!ec && drained < limits::kLingerBytes) {
    drained += co_await stream_.async_read_some(asio::buffer(scratch),
                                                asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace http
