#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstdint>

namespace http {

// The bytes of request bodies held at once by the whole process, against a
// bound. Every loop's sessions take from one count, so a crowd of clients
// each sending a body the per-request limit allows cannot add up to more
// memory than the machine has. One atomic, no lock: it is taken and given
// back on the request path of every loop.
class BodyMemory {
 public:
  explicit BodyMemory(std::uint64_t boundBytes) : bound_(boundBytes) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // Takes `bytes` more when they fit under the bound; false, and nothing
  // taken, when they would pass it.
  bool TryTake(std::uint64_t bytes);
  void GiveBack(std::uint64_t bytes);
  std::uint64_t InUse() const { return inUse_.load(std::memory_order_relaxed); }
  std::uint64_t Bound() const { return bound_; }

 private:
  const std::uint64_t bound_;
  std::atomic<std::uint64_t> inUse_{0};
};

// One request's share of a BodyMemory, given back whole when it is released
// or destroyed. One made without a BodyMemory covers anything.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(BodyMemory& memory) : memory_(&memory) {}
  ~BodyReservation() { Release(); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Makes the share at least `bytes`; false, the share as it was, when that
  // would pass the bound.
  bool Cover(std::uint64_t bytes);
  std::uint64_t Bytes() const { return bytes_; }
  void Release();

 private:
  BodyMemory* memory_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// What reading a body fails with when its bytes would pass the bound.
const boost::system::error_code& OutOfBodyMemory();

}  // namespace http
