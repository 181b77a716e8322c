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

void Database::AttachLoop(boost::asio::any_io_executor executor, std::size_t share) {
  auto pool = std::make_unique<Pool>(std::move(executor), settings_,
                                     std::max(share, kMinConnectionsPerLoop));
  localPool = pool.get();
  const std::lock_guard lock(attachMutex_);
  pools_.push_back(std::move(pool));
}

void Database::DetachLoop() {
  const std::lock_guard lock(attachMutex_);
  std::erase_if(pools_, [](const auto& pool) { return pool.get() == localPool; });
  localPool = nullptr;
}

Pool& Database::Local() const { return LocalPool(); }

Database& ProcessDatabase() {
  static Database& database = *new Database();
  return database;
}

Pool& LocalPool() {
  if (localPool == nullptr) throw std::logic_error("no database pool on this thread");
  return *localPool;
}

}  // namespace store
