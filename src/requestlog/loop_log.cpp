#include "requestlog/loop_log.hpp"

#include <boost/asio/post.hpp>

#include "console/console.hpp"

namespace requestlog {

// The first line of a turn posts the flush: it runs after every handler
// queued before it, so the turn's other requests add their lines first.
void LoopLog::Appended() {
  if (pending_.size() >= kFlushBytes) {
    Flush();
    return;
  }
  if (flushPosted_ || pending_.empty()) return;
  flushPosted_ = true;
  boost::asio::post(executor_, [this] {
    flushPosted_ = false;
    Flush();
  });
}

void LoopLog::Flush() {
  if (pending_.empty()) return;
  console::WriteOut(pending_);
  pending_.clear();
}

}  // namespace requestlog
