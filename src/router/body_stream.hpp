#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace router {

class Context;

// The connection's side of a response written while it is produced: the head
// goes out first, without a length, then the body part by part. Each call
// gives false once the client can no longer be written to.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  // False when this response must go out whole (an answer to HEAD).
  virtual bool CanStream() const = 0;
  // The head, from the context's status and headers.
  virtual boost::asio::awaitable<bool> Begin(const Context& ctx) = 0;
  virtual boost::asio::awaitable<bool> Write(std::string_view part) = 0;
  // The body is complete; a stream that never gets here is cut off, so the
  // client cannot take a part for the whole.
  virtual boost::asio::awaitable<bool> End() = 0;
};

}  // namespace router
