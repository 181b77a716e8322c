#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace operators {
class Addresses;
}
namespace limits {
class AuthLimits;
}
namespace webhooks {
struct Counters;
}

namespace runtime {

// What the features hand every loop alike: their settings, and the objects one of which serves
// every loop. The application state fills it in once for all its loops; a feature's setting
// is a member here rather than one more field of the loop's services.
struct Features {
  std::string_view JWTSecret;                // signs and verifies access tokens
  std::chrono::hours keyLifetime{24};        // how long an Idempotency-Key's answer is kept
  limits::AuthLimits* authLimits = nullptr;  // none: sign-up and login unlimited
  // ADMIN_EMAILS; none or empty: no operators, and the catalogue open to every client.
  const operators::Addresses* operatorEmails = nullptr;
  // PRIVATE_RECORDS: passengers and payments are their bookings' owners' (and operators').
  bool privateRecords = false;
  // What /metrics shows of the webhook deliveries.
  const webhooks::Counters* webhooks = nullptr;
  // HOLD_SECONDS and HOLDS_PER_USER: how long a hold waits for its payment, and how many
  // unexpired holds one user may have.
  std::chrono::seconds holdLength{900};
  std::size_t holdsPerUser = 5;
};

}  // namespace runtime
