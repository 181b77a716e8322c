#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace runtime {

// Calls onExpiry once if it is still alive when the time limit runs out; the
// callback cancels whatever waits, so the waiting coroutine resumes with an error.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
           std::function<void()> onExpiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> onExpiry;
  };
  // Shared with the timer's handler, which may run after this object is gone.
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace runtime
