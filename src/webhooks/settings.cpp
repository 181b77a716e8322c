/*
 * Turns the WEBHOOK_* variables into checked Settings, or into the first error found. ReadSettings
 * splits the two lists with Items, passes each piece to ParseEndpoint or ParseSecret, and reads
 * the limits through Number. Errors give an item's place in its list and what is wrong with it,
 * but not its text, because URLs and secrets must not reach the logs.
 */
#include "webhooks/settings.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "webhooks/base64.hpp"

namespace webhooks {
namespace {

constexpr std::string_view kSecretPrefix = "whsec_";
constexpr std::size_t kLeastKeyBytes = 24;
constexpr std::size_t kMostKeyBytes = 64;
constexpr std::int64_t kMostTimeoutMs = 600'000;
constexpr std::int64_t kMostRetrySeconds = 31'536'000;  // a year
constexpr std::int64_t kMostInFlight = 10'000;

// The comma- or blank-separated items of `text`, blanks around them dropped.
std::vector<std::string_view> Items(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> items;
  std::size_t at = 0;
  while (at < text.size()) {
    // The last item has no separator after it, so npos is brought down to the text's length. "a,
    // ,b," gives a and b: blank items are dropped, and a closing separator adds none.
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    std::string_view item = text.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.push_back(item);
    at = end + 1;
  }
  return items;
}

// Leaves out ':' and the brackets, which is why IPv6 literals are refused.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A whole number from 1 to `most`, or `fallback` when unset.
failure::Expected<std::int64_t> Number(const std::string& text, const char* name, std::int64_t most,
                                       std::int64_t fallback) {
  if (text.empty()) return fallback;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "10s", and ec catches numbers too large for 64
  // bits. 0 is an error, not a way to switch a limit off.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > most) {
    return failure::BadInput(fmt::format("{} must be a whole number from 1 to {}", name, most));
  }
  return value;
}

}  // namespace

std::string Endpoint::Shown() const {
  return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
}

failure::Expected<Endpoint> ParseEndpoint(std::string_view url) {
  Endpoint endpoint;
  endpoint.url = std::string(url);
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    endpoint.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return failure::BadInput("not an http:// or https:// URL");
  }
  // A query may follow the host directly, so '?' ends the authority as well as '/'.
  const std::size_t pathAt = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, pathAt);
  const std::string_view target = rest.substr(pathAt);
  if (authority.find('@') != std::string_view::npos) {
    return failure::BadInput("a URL with user information");
  }
  std::string_view port = endpoint.tls ? "443" : "80";
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535) {
      return failure::BadInput("a URL whose port is not a number from 1 to 65535");
    }
  }
  if (authority.empty() || !std::ranges::all_of(authority, IsHostChar)) {
    return failure::BadInput("a URL without a host name or IPv4 address");
  }
  // The target goes into the request line as it stands, where a blank or a line break would end it
  // early. Such characters must arrive percent-encoded.
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
        c == '#') {
      return failure::BadInput(
          "a URL whose path holds a blank, a control, a fragment or non-ASCII");
    }
  }
  endpoint.host = std::string(authority);
  endpoint.port = std::string(port);
  endpoint.target = target.empty() ? "/" : std::string(target);
  // A request target has to start with a slash: "?x=1" becomes "/?x=1".
  if (endpoint.target.front() == '?') endpoint.target.insert(0, "/");
  endpoint.digest = crypto::Sha256Hex(url);
  return endpoint;
}

failure::Expected<std::string> ParseSecret(std::string_view secret) {
  if (!secret.starts_with(kSecretPrefix)) return failure::BadInput("a secret without whsec_");
  const std::optional<std::string> key = DecodeBase64(secret.substr(kSecretPrefix.size()));
  // The size limits apply to the decoded key, not to the base64 text: 24 bytes take 32 characters.
  if (!key || key->size() < kLeastKeyBytes || key->size() > kMostKeyBytes) {
    return failure::BadInput(fmt::format("a secret that is not the base64 of {} to {} bytes",
                                         kLeastKeyBytes, kMostKeyBytes));
  }
  return *key;
}

failure::Expected<Settings> ReadSettings(const std::function<std::string(const char*)>& env) {
  Settings settings;
  // Kept in a named variable because Items returns views into it; a temporary could be gone before
  // the loop reads them.
  const std::string urls = env("WEBHOOK_URLS");
  for (const std::string_view url : Items(urls, ",")) {
    failure::Expected<Endpoint> endpoint = ParseEndpoint(url);
    if (!endpoint) {
      return failure::BadInput(fmt::format("WEBHOOK_URLS holds {} (URL {})", endpoint.Error().text,
                                           settings.endpoints.size() + 1));
    }
    endpoint->position = settings.endpoints.size() + 1;
    settings.endpoints.push_back(std::move(*endpoint));
  }
  const std::string secrets = env("WEBHOOK_SECRET");
  // Several secrets can be set at once, separated by blanks; their order is kept.
  for (const std::string_view secret : Items(secrets, " ")) {
    failure::Expected<std::string> key = ParseSecret(secret);
    if (!key) {
      return failure::BadInput(fmt::format("WEBHOOK_SECRET holds {} (secret {})", key.Error().text,
                                           settings.keys.size() + 1));
    }
    settings.keys.push_back(std::move(*key));
  }
  // Secrets without URLs are accepted, and with neither set the settings simply hold no endpoints.
  if (!settings.endpoints.empty() && settings.keys.empty()) {
    return failure::BadInput("WEBHOOK_SECRET must be set when WEBHOOK_URLS is");
  }
  const auto timeout = Number(env("WEBHOOK_TIMEOUT_MS"), "WEBHOOK_TIMEOUT_MS", kMostTimeoutMs,
                              kDefaultTimeout.count());
  if (!timeout) return timeout.Error();
  settings.timeout = std::chrono::milliseconds(*timeout);
  const auto retry = Number(env("WEBHOOK_RETRY_SECONDS"), "WEBHOOK_RETRY_SECONDS",
                            kMostRetrySeconds, kDefaultRetryFor.count());
  if (!retry) return retry.Error();
  settings.retryFor = std::chrono::seconds(*retry);
  const auto inFlight = Number(env("WEBHOOK_MAX_IN_FLIGHT"), "WEBHOOK_MAX_IN_FLIGHT", kMostInFlight,
                               static_cast<std::int64_t>(kDefaultMaxInFlight));
  if (!inFlight) return inFlight.Error();
  settings.maxInFlight = static_cast<std::size_t>(*inFlight);
  // Only the path is kept here; the file is opened when ClientTls gets it.
  settings.caFile = env("WEBHOOK_CA_FILE");
  return settings;
}

}  // namespace webhooks
