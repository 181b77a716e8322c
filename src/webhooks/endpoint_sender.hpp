#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>

#include "store/pool.hpp"
#include "webhooks/counters.hpp"
#include "webhooks/deliveries.hpp"
#include "webhooks/settings.hpp"

namespace webhooks {

// The first retry's wait, before jitter; each one after waits twice the one
// before, up to kLongestWait.
inline constexpr std::chrono::milliseconds kFirstWait{2000};
inline constexpr std::chrono::milliseconds kLongestWait{3'600'000};

// The wait after failed attempt `attempt` (1 for the first), before jitter.
std::chrono::milliseconds BackOff(std::int64_t attempt);

// Sends one endpoint's deliveries from one loop: claims what is due, at most
// maxInFlight at a time, POSTs each signed afresh, and acknowledges or
// reschedules it. Between claims it polls every kPoll, so that an event goes
// out within about that of its commit. Lives as long as the loop's
// coroutines: the application state owns it.
class EndpointSender {
 public:
  static constexpr std::chrono::milliseconds kPoll{250};

  EndpointSender(const Endpoint& endpoint, const Settings& settings, boost::asio::ssl::context& tls,
                 EndpointCounters& counters);

  // Runs on the loop that owns `pool` until `draining` is set. Claims still
  // held then come due again after their lease, for any instance.
  boost::asio::awaitable<void> Run(store::Pool& pool, const std::atomic<bool>& draining);

 private:
  boost::asio::awaitable<void> Deliver(store::Pool& pool, Delivery delivery);
  // How long a claim is held: past the attempt's time-out, with room for
  // settling it.
  std::chrono::milliseconds Lease() const;
  std::chrono::milliseconds Jittered(std::chrono::milliseconds wait);
  void NoteOutcome(bool ok, const std::string& error);

  const Endpoint& endpoint_;
  const Settings& settings_;
  boost::asio::ssl::context& tls_;
  EndpointCounters& counters_;
  std::size_t inFlight_ = 0;
  std::optional<boost::asio::steady_timer> wake_;  // a slot freed while all were taken
  std::minstd_rand random_{std::random_device{}()};
  bool failing_ = false;  // logs a change of the endpoint's health, not every failure
};

}  // namespace webhooks
