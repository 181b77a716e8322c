#include "controllers/cancel_on_hang_up.hpp"

#include "router/client_watch.hpp"
#include "work/cpu_pool.hpp"

namespace controllers {

CancelOnHangUp::CancelOnHangUp(router::Context& ctx, store::Transaction& tx) : watch_(ctx.Watch()) {
  if (watch_ == nullptr) return;
  work::CpuPool& cpu = ctx.Services().Cpu();
  store::Connection* connection = tx.Connection();
  watch_->Watch([&cpu, connection] {
    const store::CancelRequest cancel = connection->Retire();
    // With the work queue full it goes unsent: the statement then runs to
    // its time-out, and its connection still goes when it is done.
    cpu.Post([cancel] { cancel.Send(); });
  });
}

CancelOnHangUp::~CancelOnHangUp() {
  if (watch_ != nullptr) watch_->Stop();
}

}  // namespace controllers
