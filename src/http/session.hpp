#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/body_memory.hpp"
#include "http/bounded_body.hpp"
#include "http/framing.hpp"
#include "http/loop.hpp"
#include "http/response.hpp"
#include "http/target.hpp"
#include "router/body_stream.hpp"
#include "router/client_watch.hpp"
#include "router/router.hpp"

namespace http {

struct HangUpWatch;

// One client connection: reads requests one after another, runs each through
// the router and writes its response, whole or, for a long body, while the
// handler produces it.
class Session : public router::BodyStream, public router::ClientWatch {
 public:
  Session(Loop& loop, const router::Router& router, boost::asio::ip::tcp::socket socket);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  boost::asio::awaitable<void> Run();
  // Shutdown: closes the connection now if it waits for a request, else after the current one.
  void Drain();

  bool CanStream() const override;
  boost::asio::awaitable<bool> Begin(const router::Context& ctx) override;
  boost::asio::awaitable<bool> Write(std::string_view part) override;
  boost::asio::awaitable<bool> End() override;

  void Watch(std::function<void()> gone) override;
  void Stop() override;

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Parser = boost::beast::http::request_parser<BoundedStringBody>;

  boost::asio::awaitable<bool> WaitForRequest();
  boost::asio::awaitable<bool> ServeOne();
  boost::asio::awaitable<boost::system::error_code> ReadHead(Parser& parser);
  // The request as read, its body moved out of the parser.
  static Request Unwrap(Parser& parser);
  // Nothing when the handler streamed its answer itself.
  boost::asio::awaitable<std::optional<Response>> Handle(const Request& request, Target target);
  bool AfterStream();
  // Writes a whole response; with `headOnly` (a HEAD request), its head alone.
  boost::asio::awaitable<bool> Send(const Response& response, unsigned version,
                                    std::string_view connection, bool headOnly = false);
  // Writes all of `buffers` within the send time-out; false when the client
  // went or did not take them in time, and was reset.
  boost::asio::awaitable<bool> WriteWhole(std::span<const boost::asio::const_buffer> buffers);
  // Ends the connection with a reset, so that the client cannot take what it
  // received for a whole answer, and the kernel drops what it could not send.
  void Reset();
  boost::asio::awaitable<void> RefuseUnread(const boost::system::error_code& ec,
                                            const RequestHead& head);
  // `head` holds what could be read of the refused request.
  boost::asio::awaitable<void> Refuse(Response response, const RequestHead& head);
  boost::asio::awaitable<void> Linger();

  Loop& loop_;
  const router::Router& router_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string peerAddress_;
  std::string head_;  // the head being written, its storage kept from one response to the next
  Response spent_;    // the last answer sent, whose header list and body the next one reuses
  bool idle_ = false;

  // While a handler watches for the client hanging up; shared with the wait on
  // the socket, which may end after the watch was stopped.
  std::shared_ptr<HangUpWatch> hangUpWatch_;

  // The answer being streamed, if any.
  enum class Streaming { No, Open, Ended };
  const Request* answering_ = nullptr;
  Streaming streaming_ = Streaming::No;
  bool chunked_ = false;
  bool streamKeepsAlive_ = false;
};

}  // namespace http
