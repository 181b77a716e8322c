#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/pg/pg_connection.hpp"
#include "store/pg/reader/pipeline_wire.hpp"
#include "store/pg/reader/sent_statement.hpp"

namespace store {

// One connection of the loop's reader and the statements it still owes
// results for.
struct ReaderLink {
  ReaderLink(std::unique_ptr<Connection> open, std::uint64_t number)
      : connection(std::move(open)), id(number) {}

  PipelineWire Wire() const { return PipelineWire(*connection); }

  std::unique_ptr<Connection> connection;  // null once broken or closed
  std::uint64_t id;
  std::deque<SentStatement> inFlight;
  std::vector<std::string> outdated;  // statement names to deallocate on the next send
  bool writing = false;
  bool receiving = false;
};

}  // namespace store
