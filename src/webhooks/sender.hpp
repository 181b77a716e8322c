#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "failure/expected.hpp"
#include "webhooks/settings.hpp"

namespace webhooks {

// The TLS client settings of every https:// endpoint: the server's
// certificate checked against the system's CA store, or the one file
// WEBHOOK_CA_FILE names; fails when that file cannot be read.
failure::Expected<std::shared_ptr<boost::asio::ssl::context>> ClientTls(const std::string& caFile);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` (JSON) with `headers` to the endpoint on a connection of its
// own, all of it within `timeout`; gives the answer's status, or the failure
// (name resolution, connection, TLS, time-out, a malformed answer). Over
// https the certificate and the host name are verified.
boost::asio::awaitable<failure::Expected<unsigned>> Post(const Endpoint& endpoint,
                                                         boost::asio::ssl::context& tls,
                                                         const HeaderList& headers,
                                                         const std::string& body,
                                                         std::chrono::milliseconds timeout);

}  // namespace webhooks
