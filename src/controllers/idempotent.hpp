#pragma once

#include <cstdint>
#include <string_view>

#include "router/context.hpp"
#include "store/write_target.hpp"

namespace controllers {

// Binds a record from the request, writes it through `db` and answers.
using MakeRecord = router::Task (*)(router::Context& ctx, store::WriteTarget db);

// Runs `make` at most once per Idempotency-Key. Without the header it simply
// runs. With one, the key, scoped by `route` and `caller` (0 for none), is
// claimed in a transaction that `make` writes through, and a 200 answer is
// kept with it when that transaction commits; any other answer is not kept,
// so a retry runs again. A later request with the same key and body gets the
// kept answer, marked Idempotent-Replayed, and changes nothing; with another
// body it answers 422. A request whose key is held by one still running waits
// for it, up to the database's lock time-out, then answers 409.
router::Task OncePerKey(router::Context& ctx, std::string_view route, std::uint64_t caller,
                        MakeRecord make);

}  // namespace controllers
