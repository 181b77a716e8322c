#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "router/context.hpp"

namespace router {

// A JSON body that may grow past what is worth holding whole. Up to
// kChunkBytes it is held back and answered with a Content-Length like any
// other; past that its head goes out and the body follows chunk by chunk, so
// no more than about a chunk is ever held.
class StreamedJson {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

  StreamedJson(Context& ctx, int status);
  StreamedJson(const StreamedJson&) = delete;
  StreamedJson& operator=(const StreamedJson&) = delete;

  json::Writer& Writer() { return writer_; }
  // A chunk's worth is waiting: time to Flush.
  bool Full() const { return pending_.size() >= kChunkBytes; }
  // Sends what has been written once it fills a chunk; false when the client is gone.
  boost::asio::awaitable<bool> Flush();
  // Ends the body: answered whole when it never filled a chunk.
  boost::asio::awaitable<bool> Finish();
  // Gives up on the body after a failure. Before any of it went out the
  // context is free for an error answer; after that the stream is cut off,
  // and the reason goes to the request log.
  void Abandon(std::string reason);
  bool Sent() const { return started_; }

 private:
  boost::asio::awaitable<bool> SendPending();

  Context& ctx_;
  int status_;
  std::string pending_;
  json::Writer writer_{pending_};
  bool started_ = false;
};

}  // namespace router
