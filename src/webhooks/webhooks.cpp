#include "webhooks/webhooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/periodic.hpp"
#include "webhooks/deliveries.hpp"

namespace webhooks {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::seconds kBacklogInterval{5};
// A second after start, as the other periodic work: a look still in flight when the service
// stops is abandoned, and one started at once would meet every stop right after start.
constexpr std::chrono::seconds kFirstBacklogLook{1};
constexpr std::chrono::hours kKeepFinished{24 * 7};
constexpr std::chrono::minutes kFirstPurge{1};
constexpr std::chrono::minutes kPurgeInterval{10};
constexpr std::int64_t kPurgeBatch = 1000;

}  // namespace

Webhooks::Webhooks(Settings settings, std::shared_ptr<asio::ssl::context> tls)
    : settings_(std::move(settings)), tls_(std::move(tls)) {
  for (const Endpoint& endpoint : settings_.endpoints) {
    EndpointCounters& counters = counters_.endpoints.emplace_back();
    senders_.push_back(std::make_unique<EndpointSender>(endpoint, settings_, *tls_, counters));
  }
}

void Webhooks::StartOnLoop(std::size_t index, std::size_t loops, asio::io_context& context,
                           store::Pool& pool, const std::atomic<bool>& draining) {
  for (std::size_t i = index; i < senders_.size(); i += loops) {
    asio::co_spawn(context, senders_[i]->Run(pool, draining), asio::detached);
  }
  if (index != 0) return;
  std::vector<std::string> digests;
  digests.reserve(settings_.endpoints.size());
  for (const Endpoint& endpoint : settings_.endpoints) digests.push_back(endpoint.digest);
  const auto lookAtBacklog = [this, &pool, digests]() -> asio::awaitable<void> {
    const failure::Expected<Backlog> backlog = co_await ReadBacklog(pool, digests);
    if (!backlog) co_return;  // the store log has it; the figures stay as they were
    counters_.eventsWritten = backlog->newestEvent;
    for (std::size_t i = 0; i < digests.size(); ++i) {
      double age = 0;
      for (const auto& [digest, seconds] : backlog->oldestPending) {
        if (digest == digests[i]) age = seconds;
      }
      counters_.endpoints[i].oldestPendingSeconds = age;
    }
  };
  asio::co_spawn(
      context, runtime::Periodically(kFirstBacklogLook, kBacklogInterval, draining, lookAtBacklog),
      asio::detached);
  const auto purgeBatch = [&pool] { return PurgeFinished(pool, kKeepFinished, kPurgeBatch); };
  asio::co_spawn(
      context,
      runtime::PurgeInBatches(kFirstPurge, kPurgeInterval, kPurgeBatch, draining, purgeBatch),
      asio::detached);
}

}  // namespace webhooks
