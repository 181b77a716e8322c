/*
 * Drains one endpoint's due deliveries over HTTP and records how each attempt ended. Run claims
 * rows for the free slots and starts a detached Deliver for each; Deliver signs and posts the
 * event, then acknowledges the row or puts it back with a longer wait. Both change inFlight_ and
 * use wake_ without a lock, so they must stay on the one loop. Receivers can get the same event
 * twice, since a row that could not be settled is claimed again.
 */
#include "webhooks/endpoint_sender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "console/console.hpp"
#include "events/event.hpp"
#include "json/writer.hpp"
#include "webhooks/sender.hpp"
#include "webhooks/signature.hpp"

namespace webhooks {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::milliseconds kSettleRoom{10'000};
constexpr int kDoublingsToLongest = 12;  // 2 s * 2^11 is past the hour

std::string Body(const events::Event& event) {
  std::string body;
  json::Writer writer(body);
  events::WriteJson(writer, event);
  return body;
}

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Attempt 1 waits 2 s, attempt 4 waits 16 s and attempt 11 waits 2048 s; attempt 12 would reach
// 4096 s and is cut to 3600 s. Clamping before the shift keeps a huge attempt number from shifting
// past 64 bits.
std::chrono::milliseconds BackOff(std::int64_t attempt) {
  const int doublings =
      static_cast<int>(std::clamp<std::int64_t>(attempt - 1, 0, kDoublingsToLongest));
  return std::min(kLongestWait, kFirstWait * (std::int64_t{1} << doublings));
}

EndpointSender::EndpointSender(const Endpoint& endpoint, const Settings& settings,
                               asio::ssl::context& tls, EndpointCounters& counters)
    : endpoint_(endpoint), settings_(settings), tls_(tls), counters_(counters) {}

std::chrono::milliseconds EndpointSender::Lease() const { return settings_.timeout + kSettleRoom; }

// Between three quarters and five quarters of the wait, so that deliveries
// failed together do not come back together.
std::chrono::milliseconds EndpointSender::Jittered(std::chrono::milliseconds wait) {
  // A 2000 ms wait becomes 1500 to 2500 ms. The spread comes after the cap, so an hour can stretch
  // to 75 minutes.
  std::uniform_real_distribution<double> share(0.75, 1.25);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(wait.count()) * share(random_)));
}

void EndpointSender::NoteOutcome(bool ok, const std::string& error) {
  // Of the outcomes ok, fail, fail, ok, only the second and the last are logged.
  if (ok == !failing_) return;
  failing_ = !ok;
  console::ProcessLog(
      ok ? fmt::format("webhook {} ({}) acknowledges again", endpoint_.position, endpoint_.Shown())
         : fmt::format("webhook {} ({}) failing: {}", endpoint_.position, endpoint_.Shown(),
                       error));
}

asio::awaitable<void> EndpointSender::Run(store::Pool& pool, const std::atomic<bool>& draining) {
  const auto executor = co_await asio::this_coro::executor;
  wake_.emplace(executor);
  while (!draining) {
    // Cannot wrap below zero: a round starts at most this many, and inFlight_ can only fall while
    // the claim is awaited.
    const std::size_t free = settings_.maxInFlight - inFlight_;
    bool more = false;
    if (free > 0) {
      failure::Expected<std::vector<Delivery>> claimed =
          co_await ClaimDue(pool, endpoint_.digest, free, Lease());
      if (claimed) {
        // A full batch hints that more rows are due; a failed claim leaves this false, so the loop
        // waits before asking again.
        more = claimed->size() == free;
        for (Delivery& delivery : *claimed) {
          // Counted before the coroutine starts, so that the check below already sees the slot as
          // taken.
          ++inFlight_;
          asio::co_spawn(executor, Deliver(pool, std::move(delivery)), asio::detached);
        }
      }
    }
    if (more && inFlight_ < settings_.maxInFlight) continue;
    wake_->expires_after(kPoll);
    boost::system::error_code ignored;
    co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> EndpointSender::Deliver(store::Pool& pool, Delivery delivery) {
  const std::string id = events::PublicId(delivery.event.id);
  // The same string is signed and sent, because the signature holds only for these exact bytes.
  const std::string body = Body(delivery.event);
  const std::int64_t timestamp = UnixSeconds();
  const HeaderList headers{
      {"webhook-id", id},
      {"webhook-timestamp", std::to_string(timestamp)},
      {"webhook-signature", SignatureHeader(id, timestamp, body, settings_.keys)},
  };
  counters_.sent.fetch_add(1, std::memory_order_relaxed);
  const failure::Expected<unsigned> answered =
      co_await Post(endpoint_, tls_, headers, body, settings_.timeout);
  // A redirect is a failure too: a 302 is recorded as "answered 302" and retried.
  const bool ok = answered && *answered >= 200 && *answered < 300;
  const std::string error = !answered ? answered.Error().text
                            : ok      ? std::string()
                                      : fmt::format("answered {}", *answered);
  NoteOutcome(ok, error);
  if (ok) {
    counters_.acknowledged.fetch_add(1, std::memory_order_relaxed);
    // One that fails is sent again when its lease ends: at least once.
    const failure::Expected<> settled = co_await Acknowledge(pool, delivery);
    static_cast<void>(settled);
  } else {
    // After attempt 3 the base wait is 8 s, so the row comes due again in 6 to 10 s, unless that
    // is past retryFor.
    const failure::Expected<bool> failed = co_await Reschedule(
        pool, delivery, error, Jittered(BackOff(delivery.attempt)), settings_.retryFor);
    if (failed && *failed) {
      counters_.failed.fetch_add(1, std::memory_order_relaxed);
      console::ProcessLog(fmt::format("webhook {} ({}): {} failed after {} attempts: {}",
                                      endpoint_.position, endpoint_.Shown(), id, delivery.attempt,
                                      error));
    } else {
      counters_.retried.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A settle that failed leaves the claim to come due after its lease.
  const bool wasFull = inFlight_ == settings_.maxInFlight;
  --inFlight_;
  // When all slots were taken Run is asleep on this timer; cancelling it fills the freed slot now
  // instead of at the next poll.
  if (wasFull && wake_) wake_->cancel();
}

}  // namespace webhooks
