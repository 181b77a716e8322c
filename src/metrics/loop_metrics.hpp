#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "metrics/histogram.hpp"

namespace metrics {

// Labels of one request counter. The views point at static text or at route
// patterns, which the router keeps for the life of the process.
struct RequestKey {
  std::string_view method;
  std::string_view route;
  int status = 0;
  bool operator==(const RequestKey&) const = default;
};

struct RouteKey {
  std::string_view method;
  std::string_view route;
  bool operator==(const RouteKey&) const = default;
};

struct KeyHash {
  std::size_t operator()(const RequestKey& key) const {
    return Mix(Mix(std::hash<std::string_view>{}(key.route), Address(key.method)),
               static_cast<std::size_t>(key.status));
  }
  std::size_t operator()(const RouteKey& key) const {
    return Mix(std::hash<std::string_view>{}(key.route), Address(key.method));
  }

 private:
  // Methods are interned literals, so their address tells them apart.
  static std::size_t Address(std::string_view text) {
    return reinterpret_cast<std::uintptr_t>(text.data());
  }
  static std::size_t Mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};

enum class StatementKind : std::uint8_t { Select, Insert, Update, Delete, Other, Count };
enum class StatementOutcome : std::uint8_t { Ok, Error, NotFound, Count };

// Where a catalogue read went.
enum class ReadTarget : std::uint8_t { Primary, Standby, Count };

// What became of a request that repeated an Idempotency-Key.
enum class KeyedRepeat : std::uint8_t { Replayed, DifferentRequest, InProgress, Count };

// What became of a held booking.
enum class HoldEvent : std::uint8_t { Made, Confirmed, Expired, Cancelled, Count };

inline constexpr std::size_t kKinds = static_cast<std::size_t>(StatementKind::Count);
inline constexpr std::size_t kOutcomes = static_cast<std::size_t>(StatementOutcome::Count);
inline constexpr std::size_t kRepeats = static_cast<std::size_t>(KeyedRepeat::Count);
inline constexpr std::size_t kReadTargets = static_cast<std::size_t>(ReadTarget::Count);
inline constexpr std::size_t kHoldEvents = static_cast<std::size_t>(HoldEvent::Count);

// Everything one event loop counts. Only the loop's own thread writes or
// reads it; a scrape copies it on that thread, so it needs no lock or atomic.
struct LoopMetrics {
  std::unordered_map<RequestKey, std::uint64_t, KeyHash> requests;
  std::unordered_map<RouteKey, Histogram, KeyHash> requestDurations;
  std::array<std::array<std::uint64_t, kOutcomes>, kKinds> statements{};
  std::array<Histogram, kKinds> statementDurations{};
  std::array<std::uint64_t, kRepeats> keyedRepeats{};
  std::array<std::uint64_t, kReadTargets> catalogueReads{};
  std::array<std::uint64_t, kHoldEvents> holdEvents{};
};

}  // namespace metrics
