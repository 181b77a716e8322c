#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/expected.hpp"

// Where events are delivered and how: WEBHOOK_URLS, WEBHOOK_SECRET and the
// limits on each delivery.
namespace webhooks {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
inline constexpr std::chrono::seconds kDefaultRetryFor{259'200};  // three days
inline constexpr std::size_t kDefaultMaxInFlight = 8;

// One URL of WEBHOOK_URLS.
struct Endpoint {
  std::size_t position = 0;  // 1, 2, ... in WEBHOOK_URLS: its label in /metrics
  std::string url;           // as given: never logged nor shown, it may carry a token
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string digest;  // SHA-256 of the URL: how the database names the endpoint
  // scheme://host:port, all that logs show of it.
  std::string Shown() const;
};

struct Settings {
  std::vector<Endpoint> endpoints;  // none: nothing is delivered
  std::vector<std::string> keys;    // the secrets' decoded bytes, one signature each
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::chrono::seconds retryFor = kDefaultRetryFor;
  std::size_t maxInFlight = kDefaultMaxInFlight;  // per endpoint and instance
  std::string caFile;                             // empty: the system's CA store
};

// Reads the settings through `env` (a variable's text, empty when unset);
// fails with a text that names the setting at fault.
failure::Expected<Settings> ReadSettings(const std::function<std::string(const char*)>& env);

// Parses one http:// or https:// URL; fails for anything else.
failure::Expected<Endpoint> ParseEndpoint(std::string_view url);

// The key of one "whsec_" + base64 secret; fails unless it decodes to 24 to
// 64 bytes.
failure::Expected<std::string> ParseSecret(std::string_view secret);

}  // namespace webhooks
