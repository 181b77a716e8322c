/*
 * Reads PostgreSQL's textual WAL positions as 64-bit numbers and derives a standby's lag from how
 * long ago the primary was first seen at a position not yet replayed.
 */
#include "store/standby/standby.hpp"

#include <charconv>

namespace store {
namespace {

std::optional<std::uint32_t> HexWord(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.size() > 8) return std::nullopt;
  // Parsing stops at the first non-hex character, so the end check is what refuses trailing text.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> ParseLsn(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto high = HexWord(text.substr(0, slash));
  const auto low = HexWord(text.substr(slash + 1));
  if (!high || !low) return std::nullopt;
  // "1/10" gives 0x100000010, so positions compare as plain integers.
  return (static_cast<std::uint64_t>(*high) << 32) | *low;
}

std::chrono::milliseconds LagByPosition::Sample(Clock::time_point now, std::uint64_t primary,
                                                std::uint64_t replayed) {
  // An idle primary adds no entry, so a position keeps the time it was first seen.
  if (noted_.empty() || primary > noted_.back().position) noted_.push_back({now, primary});
  if (noted_.size() > kMaxNotedPositions) noted_.pop_front();
  // What the standby has replayed is no longer needed to tell its lag.
  while (!noted_.empty() && noted_.front().position <= replayed) noted_.pop_front();
  if (noted_.empty()) return std::chrono::milliseconds(0);
  // With 100 noted at 0 s and 200 at 1 s, a standby at 150 sampled at 3 s lags 2 s.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - noted_.front().at);
}

}  // namespace store
