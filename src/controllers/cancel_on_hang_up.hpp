#pragma once

#include "router/context.hpp"
#include "store/transaction.hpp"

namespace controllers {

// While it lives, the client hanging up cancels the statement `tx` runs for
// the request, alone on its connection: the connection gets a cancel request,
// sent from a CPU work thread since sending one blocks, and is retired, never
// lent again (store::CancelRequest). A write left waiting on a lock then stops
// there rather than running, and committing, for a client that is gone.
// Nothing is watched where the request has no connection to watch.
class CancelOnHangUp {
 public:
  CancelOnHangUp(router::Context& ctx, store::Transaction& tx);
  ~CancelOnHangUp();
  CancelOnHangUp(const CancelOnHangUp&) = delete;
  CancelOnHangUp& operator=(const CancelOnHangUp&) = delete;

 private:
  router::ClientWatch* watch_;
};

}  // namespace controllers
