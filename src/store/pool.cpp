#include "store/pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace store {
namespace asio = boost::asio;

Lease::~Lease() {
  if (connection_) pool_->Return(purpose_, std::move(connection_));
}

void Lease::Drop() {
  if (!connection_) return;
  connection_.reset();
  --pool_->open_;
  pool_->Release(purpose_);
}

// The reader's statements have its own time limit: each holds up every read
// queued behind it. The server enforces it, and the reader gives up on one
// that outlasts it by the answer grace, as for any statement.
ConnectionSettings ReaderSettings(ConnectionSettings settings) {
  settings.limits.statement = settings.limits.read;
  return settings;
}

Pool::Pool(asio::any_io_executor executor, ConnectionSettings settings, std::size_t capacity,
           metrics::LoopMetrics* counters)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      capacity_(capacity),
      counters_(counters),
      reader_(
          std::make_shared<ReadPipeline>(executor_, ReaderSettings(settings_), kReaderInFlight)) {}

// Owners close the pool while its loop runs (Close); one that did not, and
// ends the pool first, still has the reader's connection go while the loop
// (and its descriptor service) exists.
Pool::~Pool() { reader_->Close(); }

bool Pool::MayTake(Purpose purpose) const {
  return purpose == Purpose::Read || writes_ < WriteCapacity();
}

Lease Pool::LeaseFor(Purpose purpose, std::unique_ptr<Connection> connection) {
  if (purpose == Purpose::Write) ++writes_;
  return Lease(this, purpose, std::move(connection));
}

void Pool::Release(Purpose purpose) {
  if (purpose == Purpose::Write) --writes_;
}

asio::awaitable<failure::Expected<Lease>> Pool::Acquire(Purpose purpose) {
  const auto deadline = asio::steady_timer::clock_type::now() + settings_.limits.poolWait;
  for (;;) {
    while (MayTake(purpose) && !idle_.empty()) {
      idle_.back()->StopWatching();
      Lease lease = LeaseFor(purpose, std::move(idle_.back()));
      idle_.pop_back();
      if (lease->ProbeIdle()) co_return lease;
      lease.Drop();  // the server dropped it while it sat idle
    }
    if (MayTake(purpose) && open_ < LentCapacity()) {
      ++open_;
      if (purpose == Purpose::Write) ++writes_;  // held while the connection opens
      failure::Expected<std::unique_ptr<Connection>> opened =
          co_await Connection::Open(executor_, settings_);
      if (opened) co_return Lease(this, purpose, std::move(*opened));
      --open_;
      Release(purpose);
      WakeOne(nullptr);  // a slot is free again: let a waiter try for itself
      co_return ConnectionError(opened.Error().text);
    }
    Waiter waiter{asio::steady_timer(executor_, deadline), purpose, false, nullptr};
    waiters_.push_back(&waiter);
    boost::system::error_code ec;
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter.handed) co_return Lease(this, purpose, std::move(waiter.handed));
    if (!waiter.woken) {
      std::erase(waiters_, &waiter);
      co_return ConnectionError(
          fmt::format("timed out after {} ms waiting for a database connection",
                      settings_.limits.poolWait.count()));
    }
  }
}

void Pool::Close() {
  closed_ = true;
  reader_->Close();
  open_ -= idle_.size();
  idle_.clear();
}

void Pool::Return(Purpose purpose, std::unique_ptr<Connection> connection) {
  Release(purpose);
  if (closed_) {
    // The loop is ending, and this comes from a coroutine being destroyed
    // with it: the connection goes now, while its socket's loop still exists,
    // and waiters, being destroyed too, are left alone.
    --open_;
    return;
  }
  if (connection->Broken()) {
    --open_;
    WakeOne(nullptr);  // the next caller opens a fresh one
    return;
  }
  Shelve(std::move(connection));
}

void Pool::Shelve(std::unique_ptr<Connection> connection) {
  connection->SetBeginPending(false);  // a transaction that never sent anything
  connection->SetBeginActor({});
  if (connection->InTransaction()) {
    // A transaction its owner left open: roll it back before anyone reuses it.
    asio::co_spawn(
        executor_,
        [this, open = std::move(connection)]() mutable -> asio::awaitable<void> {
          co_await open->Execute("ROLLBACK", {});
          if (open->Broken()) {
            --open_;
            WakeOne(nullptr);
            co_return;
          }
          WakeOne(std::move(open));
        },
        asio::detached);
    return;
  }
  WakeOne(std::move(connection));
}

void Pool::WakeOne(std::unique_ptr<Connection> connection) {
  const auto eligible = std::ranges::find_if(
      waiters_, [this](const Waiter* waiter) { return MayTake(waiter->purpose); });
  if (eligible == waiters_.end()) {
    if (!connection) return;
    connection->WatchWhileIdle();
    idle_.push_back(std::move(connection));
    return;
  }
  Waiter* waiter = *eligible;
  waiters_.erase(eligible);
  waiter->woken = true;
  if (connection) {
    // Counted now, so that no other write slips past the limit meanwhile.
    if (waiter->purpose == Purpose::Write) ++writes_;
    waiter->handed = std::move(connection);
  }
  waiter->timer.cancel();
}

}  // namespace store
