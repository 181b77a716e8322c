/*
 * Keeps the connection settings and opens pools from them, so Configure has to come before
 * OpenPool.
 */
#include "store/database.hpp"

#include <algorithm>

namespace store {
void Database::Configure(ConnectionSettings settings) { settings_ = std::move(settings); }

std::unique_ptr<Pool> Database::OpenPool(boost::asio::any_io_executor executor, std::size_t share,
                                         metrics::LoopMetrics* counters) const {
  // A share of 1 becomes 2; 5 stays 5.
  return std::make_unique<Pool>(std::move(executor), settings_,
                                std::max(share, kMinConnectionsPerLoop), counters);
}

}  // namespace store
