/*
 * Drives libpq's pipeline directly on a Connection's handle, sharing its prepared-statement map
 * and failure flag. Queued statements leave through the flush; input is then consumed and results
 * taken while not busy. A failed send, flush or read marks the connection failed.
 */
#include "store/pg/reader/pipeline_wire.hpp"

#include <chrono>
#include <utility>

namespace store {

bool PipelineWire::Send(const Statement& statement, std::string* name, bool* prepares,
                        bool endsSync) {
  Connection& connection = *connection_;
  name->clear();
  connection.pendingNames_.clear();
  if (!connection.Send(statement, prepares, name) ||
      (endsSync && PQpipelineSync(connection.conn_) != 1)) {
    connection.failed_ = true;
    return false;
  }
  // Known at once, so that statements queued behind it run under the same name.
  if (*prepares) connection.prepared_.insert(std::move(connection.pendingNames_.back()));
  connection.lastUsed_ = std::chrono::steady_clock::now();
  return true;
}

int PipelineWire::FlushSome() {
  const int pending = PQflush(connection_->conn_);
  if (pending < 0) connection_->failed_ = true;
  return pending;
}

bool PipelineWire::ConsumeInput() {
  if (PQconsumeInput(connection_->conn_) == 0 || PQstatus(connection_->conn_) != CONNECTION_OK) {
    connection_->failed_ = true;
  }
  // Also false after an earlier failure or Abandon, even when this read went well.
  return !connection_->failed_;
}

bool PipelineWire::Busy() const { return PQisBusy(connection_->conn_) == 1; }

// PQgetResult blocks the thread while Busy is true, so ask that first.
Result PipelineWire::TakeResult() { return Result(PQgetResult(connection_->conn_)); }

bool PipelineWire::ForgetNamed(std::string_view sql, std::string_view name) {
  auto& prepared = connection_->prepared_;
  const auto known = prepared.find(sql);
  // A text prepared again under a newer name keeps its entry when the old name's failure arrives
  // late; ReadPipeline::Forget deallocates only on true.
  if (known == prepared.end() || known->second != name) return false;
  prepared.erase(known);
  return true;
}

void PipelineWire::ForgetAll() { connection_->prepared_.clear(); }

boost::asio::posix::stream_descriptor& PipelineWire::Socket() { return connection_->socket_; }

}  // namespace store
