/*
 * Keeps the count of request-body bytes under one bound, with reservations that take and return
 * their shares.
 */
#include "http/body_memory.hpp"

#include <string>

namespace http {

bool BodyMemory::TryTake(std::uint64_t bytes) {
  std::uint64_t used = inUse_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the overflow that used + bytes could have. With bound 100 and 80 used, 30
    // is refused. A failed exchange reloads used, so the test runs again.
    if (bytes > bound_ - used) return false;
  } while (!inUse_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void BodyMemory::GiveBack(std::uint64_t bytes) {
  inUse_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool BodyReservation::Cover(std::uint64_t bytes) {
  if (memory_ == nullptr || bytes <= bytes_) return true;
  // Only the growth is taken: going from 50 to 80 asks for 30.
  if (!memory_->TryTake(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void BodyReservation::Release() {
  if (memory_ != nullptr && bytes_ > 0) memory_->GiveBack(bytes_);
  // Zeroed so that a second release, such as the destructor's, returns nothing.
  bytes_ = 0;
}

namespace {

class BodyMemoryCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.body_memory"; }
  std::string message(int /*value*/) const override {
    return "the memory for request bodies is in use";
  }
};

}  // namespace

const boost::system::error_code& OutOfBodyMemory() {
  static const BodyMemoryCategory category;
  static const boost::system::error_code code(1, category);
  return code;
}

}  // namespace http
