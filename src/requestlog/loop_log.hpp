#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <string>

namespace requestlog {

// The request log of one event loop: the lines of a loop turn are gathered in
// one buffer and go to standard output in a single write(2) once the handlers
// already queued on the loop have run, instead of one write per request. Only
// the loop's own thread touches it, so it takes no lock; each write holds
// whole lines, so lines of different loops interleave only between lines.
class LoopLog {
 public:
  // Past this many bytes the buffer is written at once, whatever the turn.
  static constexpr std::size_t kFlushBytes = std::size_t{64} * 1024;

  explicit LoopLog(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  LoopLog(const LoopLog&) = delete;
  LoopLog& operator=(const LoopLog&) = delete;

  // Where whole lines are appended; Appended() must follow before the loop moves on.
  std::string& Buffer() { return pending_; }
  // Called after whole lines were appended to Buffer().
  void Appended();
  // Writes what is buffered now: at the end of a turn, before a panic report,
  // when the loop stops.
  void Flush();

 private:
  boost::asio::any_io_executor executor_;
  std::string pending_;
  bool flushPosted_ = false;
};

}  // namespace requestlog
