/*
 * Collects JSON text in pending_ and decides between one whole answer and a stream. The caller
 * writes through Writer and calls Flush between pieces. started_ marks the point of no return:
 * from then on Finish sends the rest and ends the stream instead of writing a whole body.
 */
#include "router/streamed_json.hpp"

#include "router/body_stream.hpp"

namespace router {
namespace asio = boost::asio;

StreamedJson::StreamedJson(Context& ctx, int status) : ctx_(ctx), status_(status) {
  // Room for 81920 bytes, since text appended between two Flush calls may pass the 65536 limit.
  pending_.reserve(kChunkBytes + kChunkBytes / 4);
}

asio::awaitable<bool> StreamedJson::Flush() {
  if (!Full()) co_return true;
  BodyStream* stream = ctx_.Stream();
  // Without a stream the body is held whole, as any other answer is.
  if (stream == nullptr || !stream->CanStream()) co_return true;
  if (!started_) {
    // Set before Begin, so that a failed start also counts as sent and Abandon records its reason.
    started_ = true;
    ctx_.StartJson(status_);
    ctx_.MarkWritten();  // the status can no longer change
    const bool begun = co_await stream->Begin(ctx_);
    if (!begun) co_return false;
  }
  co_return co_await SendPending();
}

asio::awaitable<bool> StreamedJson::SendPending() {
  const bool written = co_await ctx_.Stream()->Write(pending_);
  pending_.clear();
  co_return written;
}

asio::awaitable<bool> StreamedJson::Finish() {
  if (!started_) {
    ctx_.StartJson(status_);
    ctx_.WriteBody(std::move(pending_));
    co_return true;
  }
  if (!pending_.empty()) {
    const bool written = co_await SendPending();
    if (!written) co_return false;
  }
  co_return co_await ctx_.Stream()->End();
}

void StreamedJson::Abandon(std::string reason) {
  pending_.clear();
  if (started_) ctx_.AddError(std::move(reason));
}

}  // namespace router
