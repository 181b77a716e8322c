#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "store/pool.hpp"
#include "webhooks/counters.hpp"
#include "webhooks/endpoint_sender.hpp"
#include "webhooks/settings.hpp"

namespace webhooks {

// The deliveries of one instance: a sender per endpoint, each on a loop of
// its own as far as the loops go (endpoint i on loop i mod loops), and on
// the first loop the look at the backlog for /metrics and the purge of
// finished deliveries. Never on the request path: a request never waits on
// a receiver, nor /readyz on one being down.
class Webhooks {
 public:
  Webhooks(Settings settings, std::shared_ptr<boost::asio::ssl::context> tls);
  Webhooks(const Webhooks&) = delete;
  Webhooks& operator=(const Webhooks&) = delete;

  // On loop `index` of `loops`, as it starts: spawns that loop's part.
  void StartOnLoop(std::size_t index, std::size_t loops, boost::asio::io_context& context,
                   store::Pool& pool, const std::atomic<bool>& draining);

  const Counters& Figures() const { return counters_; }

 private:
  const Settings settings_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Counters counters_;
  std::vector<std::unique_ptr<EndpointSender>> senders_;
};

}  // namespace webhooks
