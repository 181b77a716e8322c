/*
 * Resolves the host name in a list of connection settings before libpq sees it. WithHostAddresses
 * first asks NeedsLookup whether there is a single name to resolve, and otherwise returns the
 * settings unchanged. The addresses found replace both the host and the hostaddr entries, as two
 * lists of equal length.
 */
#include "store/pg/resolve.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace store {
namespace asio = boost::asio;
namespace {

// Gives the first match. The pointer leads into `settings` and is good only until that list
// changes.
const std::string* Find(const Keywords& settings, std::string_view keyword) {
  for (const auto& [name, value] : settings) {
    if (name == keyword) return &value;
  }
  return nullptr;
}

bool NeedsLookup(const Keywords& settings, const std::string& host) {
  if (host.empty() || host.starts_with('/') || host.starts_with('@')) return false;
  if (host.find(',') != std::string::npos) return false;
  // An empty hostaddr counts as not set, so the name is still looked up.
  if (const std::string* hostaddr = Find(settings, "hostaddr"); hostaddr && !hostaddr->empty()) {
    return false;
  }
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return static_cast<bool>(ec);  // an address needs no lookup
}

}  // namespace

asio::awaitable<std::optional<Keywords>> WithHostAddresses(asio::any_io_executor executor,
                                                           Keywords settings, std::string* error) {
  const std::string* hostSetting = Find(settings, "host");
  if (hostSetting == nullptr || !NeedsLookup(settings, *hostSetting)) co_return settings;
  const std::string host = *hostSetting;

  asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto found =
      co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  std::vector<std::string> addresses;
  for (const auto& entry : found) {
    std::string address = entry.endpoint().address().to_string();
    // Keeps the resolver's order but drops repeats, so that libpq does not try the same address
    // twice.
    if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
  }
  if (ec || addresses.empty()) {
    *error = "could not translate host name \"" + host +
             "\" to address: " + (ec ? ec.message() : std::string("no address"));
    co_return std::nullopt;
  }
  // libpq pairs the n-th host with the n-th address and tries them in turn.
  std::string hosts;
  std::string hostaddrs;
  // A host "db" with addresses A and B gives host "db,db" and hostaddr "A,B".
  for (const std::string& address : addresses) {
    if (!hosts.empty()) {
      hosts += ',';
      hostaddrs += ',';
    }
    hosts += host;
    hostaddrs += address;
  }
  // The old entries go first, including an empty hostaddr, so that each keyword appears once in
  // the result.
  std::erase_if(settings, [](const auto& entry) {
    return entry.first == "host" || entry.first == "hostaddr";
  });
  settings.emplace_back("host", std::move(hosts));
  settings.emplace_back("hostaddr", std::move(hostaddrs));
  co_return settings;
}

}  // namespace store
