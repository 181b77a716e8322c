#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>
#include <string_view>

#include "store/pg/pg_connection.hpp"

namespace store {

// The raw libpq side of a Connection, for the loop's reader, which drives the
// pipeline itself with its reads and writes on the socket in coroutines of
// their own. A view: the connection must outlive it.
class PipelineWire {
 public:
  explicit PipelineWire(Connection& connection) : connection_(&connection) {}

  // Queues the statement, preparing it first when the connection does not
  // know it yet; its name counts as known at once, so that statements queued
  // behind it run under the same name. Gives the name it runs under (empty
  // when unnamed) and whether a prepare went with it. With endsSync the
  // statement ends its sync group, and libpq 15 pushes the group to the
  // socket; without, it waits in libpq's buffer for the statement that does.
  bool Send(const Statement& statement, std::string* name, bool* prepares, bool endsSync = true);
  // Pushes queued output: 0 all sent, 1 more to send once writable, -1 failed.
  int FlushSome();
  // Reads what the socket holds; false when the connection failed.
  bool ConsumeInput();
  // True while the next result is not complete yet.
  bool Busy() const;
  Result TakeResult();
  // Forgets the statement text when it is still known under `name`.
  bool ForgetNamed(std::string_view sql, std::string_view name);
  // Forgets every prepared statement, for a server that dropped them all.
  void ForgetAll();
  boost::asio::posix::stream_descriptor& Socket();

 private:
  Connection* connection_;
};

}  // namespace store
