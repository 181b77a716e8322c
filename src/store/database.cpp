#include "store/database.hpp"

#include <algorithm>
#include <stdexcept>

namespace store {
namespace {

thread_local Pool* localPool = nullptr;

}  // namespace

void Database::Configure(ConnectionSettings settings, std::size_t poolSize) {
  settings_ = std::move(settings);
  poolSize_ = poolSize;
}

std::unique_ptr<Pool> Database::OpenPool(boost::asio::any_io_executor executor,
                                         std::size_t share) const {
  return std::make_unique<Pool>(std::move(executor), settings_,
                                std::max(share, kMinConnectionsPerLoop));
}

void SetLocalPool(Pool* pool) { localPool = pool; }

Pool& LocalPool() {
  if (localPool == nullptr) throw std::logic_error("no database pool on this thread");
  return *localPool;
}

}  // namespace store
