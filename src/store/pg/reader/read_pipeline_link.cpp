// The life of the loop's reader's connection: opened when reads wait, written
// to and read from by coroutines of its own, watched while nothing is on the
// wire, and dropped at the first fault, failing what it owed.

#include "store/pg/reader/read_pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/pg/reader/reader_link.hpp"

namespace store {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

void ReadPipeline::StartOpen() {
  if (opening_) return;
  opening_ = true;
  asio::co_spawn(executor_, OpenLink(shared_from_this()), asio::detached);
}

asio::awaitable<void> ReadPipeline::OpenLink(std::shared_ptr<ReadPipeline> /*self*/) {
  failure::Expected<std::unique_ptr<Connection>> opened =
      co_await Connection::Open(executor_, settings_);
  opening_ = false;
  if (closed_) co_return;
  if (!opened) {
    FailQueued(opened.Error().text);
    co_return;
  }
  link_ = std::make_shared<ReaderLink>(std::move(*opened), ++links_);
  Flush();
}

// Reads while anything is on the wire; when nothing is, the connection is
// watched as a resting pooled one is, so that the server's farewell is seen
// before the next read goes out on it.
asio::awaitable<void> ReadPipeline::Receive(std::shared_ptr<ReadPipeline> /*self*/,
                                            std::shared_ptr<ReaderLink> link) {
  while (link->connection && !link->inFlight.empty()) {
    PipelineWire wire = link->Wire();
    if (!wire.Busy()) {
      Deliver(link, wire.TakeResult());
      continue;
    }
    boost::system::error_code ec;
    co_await wire.Socket().async_wait(stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (!link->connection) break;  // broken or closed meanwhile
    if (ec || !link->Wire().ConsumeInput()) Break(link, link->connection->ErrorText());
  }
  link->receiving = false;
  if (link->connection && link->inFlight.empty()) link->connection->WatchWhileIdle();
}

asio::awaitable<void> ReadPipeline::WriteOut(std::shared_ptr<ReadPipeline> /*self*/,
                                             std::shared_ptr<ReaderLink> link) {
  while (link->connection) {
    boost::system::error_code ec;
    co_await link->Wire().Socket().async_wait(stream_descriptor::wait_write,
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (!link->connection) break;
    const int pending = ec ? -1 : link->Wire().FlushSome();
    if (pending < 0) Break(link, link->connection->ErrorText());
    if (pending <= 0) break;
  }
  link->writing = false;
}

// Fails the statements on the wire with the connection's error and drops the
// connection; reads still queued go out on a fresh one.
void ReadPipeline::Break(const std::shared_ptr<ReaderLink>& link, const std::string& text) {
  if (!link->connection) return;
  std::deque<SentStatement> lost = std::move(link->inFlight);
  link->inFlight.clear();
  link->connection.reset();  // cancels the socket's waits; libpq closes the socket
  if (link_ == link) link_.reset();
  Requeue();  // reads to resend never ran: they go out on the next connection
  for (SentStatement& statement : lost) {
    if (statement.request != nullptr) statement.request->Answer(nullptr, text);
    for (ReadRequest* request : statement.lookups) request->Answer(nullptr, text);
  }
  if (!queue_.empty()) ScheduleFlush();
}

}  // namespace store
