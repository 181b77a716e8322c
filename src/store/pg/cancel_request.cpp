/*
 * Holds libpq's cancel handle, shared by copies and freed with the last, and sends the cancel on
 * demand.
 */
#include "store/pg/cancel_request.hpp"

#include <array>

namespace store {

CancelRequest::CancelRequest(PGcancel* cancel) : cancel_(cancel, PQfreeCancel) {}

bool CancelRequest::Send() const {
  if (!cancel_) return false;
  std::array<char, 256> error{};
  return PQcancel(cancel_.get(), error.data(), static_cast<int>(error.size())) == 1;
}

}  // namespace store
