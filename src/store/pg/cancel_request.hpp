#pragma once

#include <libpq-fe.h>

#include <memory>

namespace store {

// A request to the server to cancel whatever statement one connection is
// running, made on the loop and sent later from a thread that may block:
// sending opens a connection of its own to the server (libpq's PQcancel),
// which then signals the backend. Through a pooler it reaches the server
// connection that runs the client's statement.
//
// Only for a connection whose statements are its caller's alone: on the loop's
// reader it would cancel whichever read the server happens to run. A
// connection it is made for is retired (Connection::Retire), so that a cancel
// that arrives late can never meet the statement of a later borrower.
class CancelRequest {
 public:
  explicit CancelRequest(PGcancel* cancel);

  // Blocking; true when the server took the request (it may find nothing to cancel).
  bool Send() const;

 private:
  std::shared_ptr<PGcancel> cancel_;
};

}  // namespace store
