/*
 * Settles the id that correlates a request: a client's id is kept when it passes the length and
 * character check, otherwise a random one is drawn from the thread's own generator.
 */
#include "requestlog/request_id.hpp"

#include <random>

#include "text/visible.hpp"

namespace requestlog {
namespace {

constexpr std::size_t kMaxRequestIdLength = 128;

std::mt19937_64& Generator() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    // Two draws, one shifted into the upper half, fill the 64-bit seed.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return generator;
}

}  // namespace

bool IsUsableRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  return text::IsVisibleAscii(id);
}

std::string NewRequestId() {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t bits = Generator()();
    // Takes the lowest four bits first: a value ending in 0x2F starts its half with "f2".
    for (std::size_t i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + i] = kDigits[bits & 0xF];
  }
  return id;
}

std::string RequestIdFor(std::string_view given) {
  return IsUsableRequestId(given) ? std::string(given) : NewRequestId();
}

}  // namespace requestlog
