#include "http/session.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <sys/socket.h>

#include "http/framing.hpp"
#include "http/server_limits.hpp"
#include "requestlog/request_id.hpp"
#include "router/context.hpp"
#include "runtime/deadline.hpp"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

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

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// What one read of a request asks the socket for.
constexpr std::size_t kReadBytes = 4096;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

Response PlainAnswer(bhttp::status status, std::string body) {
  return Response{static_cast<unsigned>(status),
                  {{"Content-Type", "text/plain; charset=utf-8"}},
                  std::move(body)};
}

// The expectation token is case-insensitive (RFC 9110 section 10.1.1). An
// HTTP/1.0 client knows no interim answers and would take one for the final
// answer (section 15.2): it gets none, and its request is read all the same.
bool WantsContinue(const RequestHead& head) {
  constexpr unsigned kHttp11 = 11;
  return head.version() >= kHttp11 && beast::iequals(head[bhttp::field::expect], "100-continue");
}

}  // namespace

// A duplicate of the client's socket is waited on, so that stopping the
// watch (closing it) ends that wait alone.
struct HangUpWatch {
  std::function<void()> gone;  // empty once stopped
  asio::posix::stream_descriptor socket;
};

namespace {

// Waits for the client's socket to turn readable while its request is
// handled: an orderly close or a reset is the client hanging up, and `gone`
// is called; bytes of a next request end the watch, as the client is there.
asio::awaitable<void> WatchSocket(std::shared_ptr<HangUpWatch> watch) {
  for (;;) {
    boost::system::error_code ec;
    co_await watch->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !watch->gone) co_return;
    char byte = 0;
    const ssize_t peeked = ::recv(watch->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) co_return;
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    const std::function<void()> gone = std::move(watch->gone);
    watch->gone = nullptr;
    gone();
    co_return;
  }
}

Response TooLarge() {
  return Response{static_cast<unsigned>(bhttp::status::payload_too_large),
                  {{"Content-Type", "application/json; charset=utf-8"}},
                  R"({"error":"Request body too large"})"};
}

// The bodies being read already hold all the memory they may: this one waits
// for none of it to free, the client tries again shortly.
Response ServerBusy() {
  return Response{static_cast<unsigned>(bhttp::status::service_unavailable),
                  {{"Content-Type", "application/json; charset=utf-8"}, {"Retry-After", "1"}},
                  R"({"error":"Server busy"})"};
}

}  // namespace

Session::Session(Loop& loop, const router::Router& router, asio::ip::tcp::socket socket)
    : loop_(loop), router_(router), stream_(std::move(socket)) {
  peerAddress_ = PeerAddressOf(stream_.socket());
  loop_.sessions.insert(this);
  ++loop_.liveSessions;
}

Session::~Session() {
  loop_.sessions.erase(this);
  --loop_.liveSessions;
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
  stream_.expires_after(server_limits::kIdleTimeout);
  boost::system::error_code ec;
  const std::size_t n = co_await stream_.async_read_some(
      buffer_.prepare(kReadBytes), asio::redirect_error(asio::use_awaitable, ec));
  idle_ = false;
  buffer_.commit(n);
  co_return !ec && !loop_.draining;
}

asio::awaitable<bool> Session::ServeOne() {
  // Declared before the parser and the request, so that it is given back
  // after the body it covers is gone however this ends.
  BodyReservation reservation(loop_.bodyMemory);
  Parser parser;
  parser.header_limit(server_limits::kMaxHeaderBytes);
  parser.body_limit(server_limits::kMaxBodyBytes);
  parser.get().body().reservation = &reservation;

  stream_.expires_after(server_limits::kReadTimeout);
  boost::system::error_code ec = co_await ReadHead(parser);
  if (ec) {
    co_await RefuseUnread(ec, parser.get());
    co_return false;
  }
  const auto& head = parser.get();
  // A head that breaks the framing rules, or names a target in no form served
  // here, is refused before its body is read and the connection closes:
  // nothing after it can be trusted to be a request.
  auto target = ParseTarget(head.target());
  if (!FollowsFramingRules(head) || !target) {
    co_await Refuse(PlainAnswer(bhttp::status::bad_request, "400 Bad Request"), head);
    co_return false;
  }
  // A declared length is held whole before any of the body is asked for; a
  // chunked body is held as it arrives, while it is read.
  const boost::optional<std::uint64_t> declared = parser.content_length();
  if (declared && !reservation.Cover(*declared)) {
    co_await Refuse(ServerBusy(), head);
    co_return false;
  }
  if (WantsContinue(head)) {
    const Response interim{static_cast<unsigned>(bhttp::status::continue_), {}, {}};
    const bool sent = co_await Send(interim, head.version(), "");
    if (!sent) co_return false;
  }
  co_await bhttp::async_read(stream_, buffer_, parser,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // What arrived of the body is dropped unread: its memory goes back before
    // the refusal, so that a client that has its answer finds the bound freed.
    std::string().swap(parser.get().body().text);
    reservation.Release();
    co_await RefuseUnread(ec, head);
    co_return false;
  }

  Request request = Unwrap(parser);
  std::optional<Response> response = co_await Handle(request, std::move(*target));
  // Answered: the body's memory goes back before the answer is written, which
  // a slow client may take long to read.
  std::string().swap(request.body());
  reservation.Release();
  if (!response) co_return AfterStream();
  const bool keepAlive = request.keep_alive() && !loop_.draining;
  co_await Send(*response, request.version(), ConnectionToken(request.version(), keepAlive),
                request.method() == bhttp::verb::head);
  spent_ = std::move(*response);
  co_return keepAlive;
}

Session::Request Session::Unwrap(Parser& parser) {
  auto message = parser.release();
  return Request(std::move(message.base()), std::move(message.body().text));
}

// Beast weighs its header limit only against what one parse step has not yet
// consumed, and each step consumes the lines it completed, so a head arriving
// in reads of the right sizes could outgrow the limit unnoticed. Here every
// byte of the head, request line to blank line, counts however it arrives.
asio::awaitable<boost::system::error_code> Session::ReadHead(Parser& parser) {
  std::size_t parsed = 0;  // bytes of the head the parser has taken
  boost::system::error_code ec;
  for (;;) {
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    parsed += used;
    if (ec != bhttp::error::need_more) break;
    // All of this is in hand and the head has not ended: it is over the limit.
    if (parsed + buffer_.size() >= server_limits::kMaxHeaderBytes)
      co_return bhttp::error::header_limit;
    const std::size_t n = co_await stream_.async_read_some(
        buffer_.prepare(kReadBytes), asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
    if (ec) co_return ec;
  }
  // One read may have brought a whole head longer than the limit.
  if (!ec && parsed > server_limits::kMaxHeaderBytes) ec = bhttp::error::header_limit;
  co_return ec;
}

asio::awaitable<std::optional<Response>> Session::Handle(const Request& request, Target target) {
  router::Context ctx(request, std::move(target.path), target.rawQuery, peerAddress_,
                      router_.Notices());
  if (loop_.services != nullptr) ctx.SetServices(*loop_.services);
  ctx.ReuseStorage(std::move(spent_.headers), std::move(spent_.body));
  answering_ = &request;
  streaming_ = Streaming::No;
  ctx.SetStream(this);
  ctx.SetClientWatch(this);
  co_await router_.Serve(ctx);
  Stop();
  if (streaming_ != Streaming::No) co_return std::nullopt;

  co_return Response{static_cast<unsigned>(ctx.Status()), ctx.TakeResponseHeaders(),
                     ctx.TakeResponseBody()};
}

void Session::Watch(std::function<void()> gone) {
  Stop();
  const int duplicate = ::fcntl(stream_.socket().native_handle(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return;  // out of descriptors: no watch, as for a context without one
  hangUpWatch_ = std::make_shared<HangUpWatch>(HangUpWatch{
      std::move(gone), asio::posix::stream_descriptor(stream_.get_executor(), duplicate)});
  asio::co_spawn(stream_.get_executor(), WatchSocket(hangUpWatch_), asio::detached);
}

void Session::Stop() {
  if (!hangUpWatch_) return;
  hangUpWatch_->gone = nullptr;
  boost::system::error_code ignored;
  hangUpWatch_->socket.close(ignored);
  hangUpWatch_.reset();
}

bool Session::CanStream() const { return answering_->method() != bhttp::verb::head; }

// HTTP/1.1 gets chunks, so the connection can carry on after the last one;
// HTTP/1.0 has no chunks: the body runs to the end of the connection.
asio::awaitable<bool> Session::Begin(const router::Context& ctx) {
  const unsigned version = answering_->version();
  chunked_ = version >= 11;
  streamKeepsAlive_ = chunked_ && answering_->keep_alive() && !loop_.draining;
  streaming_ = Streaming::Open;
  head_.clear();
  AppendHead(head_,
             HeadLine{version, static_cast<unsigned>(ctx.Status()),
                      chunked_ ? Framing::Chunked : Framing::Close, 0,
                      ConnectionToken(version, streamKeepsAlive_)},
             ctx.ResponseHeaders());
  const std::array<asio::const_buffer, 1> head{asio::buffer(head_)};
  co_return co_await WriteWhole(head);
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
  if (chunked_) co_return co_await WriteWhole(chunk);
  co_return co_await WriteWhole(plain);
}

asio::awaitable<bool> Session::End() {
  if (chunked_) {
    const std::array<asio::const_buffer, 1> lastChunk{asio::buffer(kLastChunk)};
    const bool written = co_await WriteWhole(lastChunk);
    if (!written) co_return false;
  }
  streaming_ = Streaming::Ended;
  co_return true;
}

// A streamed answer that never reached its end is reset rather than closed:
// a client then sees an error, never a short body it might take for the whole.
bool Session::AfterStream() {
  if (streaming_ == Streaming::Ended) return streamKeepsAlive_;
  Reset();
  return false;
}

asio::awaitable<bool> Session::Send(const Response& response, unsigned version,
                                    std::string_view connection, bool headOnly) {
  head_.clear();
  AppendHead(head_,
             HeadLine{version, response.status, Framing::Length, response.body.size(), connection},
             response.headers);
  const bool withBody = !headOnly && !HasNoBody(response.status);
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head_), asio::buffer(response.body.data(), withBody ? response.body.size() : 0)};
  const bool written = co_await WriteWhole(buffers);
  if (!written) stream_.close();
  co_return written;
}

// A client that has not taken a write within the send time-out is reset, not
// closed: a FIN would queue behind the bytes it does not take, and the kernel
// would go on holding them, and the connection, on its behalf.
asio::awaitable<bool> Session::WriteWhole(std::span<const asio::const_buffer> buffers) {
  stream_.expires_never();  // the deadline below is the write's own
  const runtime::Deadline deadline(stream_.get_executor(), loop_.sendTimeout, [this] { Reset(); });
  boost::system::error_code ec;
  co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void Session::Reset() {
  boost::system::error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream_.close();
}

// Answers a request that failed to arrive whole, when it is the client's
// fault; a connection that broke or timed out just closes.
asio::awaitable<void> Session::RefuseUnread(const boost::system::error_code& ec,
                                            const RequestHead& head) {
  std::optional<Response> refusal;
  if (ec == bhttp::error::header_limit) {
    refusal = PlainAnswer(bhttp::status::request_header_fields_too_large,
                          "431 Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    // The parser weighs a declared Content-Length as soon as the head is in.
    refusal = TooLarge();
  } else if (ec == OutOfBodyMemory()) {
    refusal = ServerBusy();
  } else if (IsParseError(ec)) {
    refusal = PlainAnswer(bhttp::status::bad_request, "400 Bad Request");
  }
  if (refusal) co_await Refuse(std::move(*refusal), head);
}

// Answers a request that will not be read any further, then closes. The
// answer carries a request id as routed ones do, by the router's rule: the
// client's when it was read before the refusal and can be passed on.
asio::awaitable<void> Session::Refuse(Response response, const RequestHead& head) {
  response.headers.emplace_back(requestlog::kRequestIdHeader,
                                requestlog::RequestIdFor(head[requestlog::kRequestIdHeader]));
  // Said outright even to HTTP/1.0, whose default is to close anyway.
  co_await Send(response, head.version(), "close");
  co_await Linger();
}

asio::awaitable<void> Session::Linger() {
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(server_limits::kLingerTimeout);
  std::size_t drained = 0;
  char scratch[16 * 1024];
  while (!ec && drained < server_limits::kLingerBytes) {
    drained += co_await stream_.async_read_some(asio::buffer(scratch),
                                                asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace http
