#include "token/claims.hpp"

#include <cmath>

namespace token {
namespace {

// 2^64, the first value a std::uint64_t cannot hold; exact as a double.
constexpr double kUint64Limit = 18446744073709551616.0;

// A time limit: nothing when absent or zero; otherwise the whole second it names. A member of
// another kind is reported as such.
struct TimeLimit {
  bool malformed = false;
  std::optional<double> second;
};

TimeLimit TimeLimitOf(const Claims& claims, std::string_view name) {
  const JsonMember* member = claims.Find(name);
  if (member == nullptr) return {};
  if (member->kind != JsonKind::kNumber) return {.malformed = true, .second = std::nullopt};
  if (member->number == 0) return {};
  return {.second = std::floor(member->number)};
}

}  // namespace

bool IsCurrent(const Claims& claims, std::chrono::system_clock::time_point now) {
  const TimeLimit expires = TimeLimitOf(claims, "exp");
  const TimeLimit notBefore = TimeLimitOf(claims, "nbf");
  if (expires.malformed || notBefore.malformed) return false;
  // now lies in second s, and s is below a whole second limit exactly when now is. Both sides
  // are whole numbers a double holds exactly, so the comparison is exact.
  const auto second =
      static_cast<double>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  if (expires.second && !(second < *expires.second)) return false;
  if (notBefore.second && second < *notBefore.second) return false;
  return true;
}

std::optional<std::uint64_t> UserIdOf(const Claims& claims) {
  const JsonMember* member = claims.Find("user_id");
  if (member == nullptr || member->kind != JsonKind::kNumber) return std::nullopt;
  const double value = member->number;
  // Checked before converting: a value out of range would make the conversion undefined.
  if (!(value >= 0 && value < kUint64Limit)) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace token
