/*
 * Arms a timer on construction and disarms it on destruction; the object and the timer's handler
 * share one state.
 */
#include "runtime/deadline.hpp"

namespace runtime {

Deadline::Deadline(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
                   std::function<void()> onExpiry)
    : state_(std::make_shared<State>()), timer_(executor, limit) {
  state_->onExpiry = std::move(onExpiry);
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec || !state->armed) return;
    state->expired = true;
    state->onExpiry();
  });
}

Deadline::~Deadline() {
  // A handler already queued is beyond cancel() and arrives without an error; this flag stops it.
  state_->armed = false;
  timer_.cancel();
}

}  // namespace runtime
