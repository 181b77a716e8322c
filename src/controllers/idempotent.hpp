#pragma once

#include <cstdint>
#include <string_view>

#include "idempotency/key_to_keep.hpp"
#include "models/json.hpp"
#include "router/context.hpp"
#include "store/write_target.hpp"

namespace controllers {

// Binds a record from the request, writes it through `db` and answers.
using MakeRecord = router::Task (*)(router::Context& ctx, store::WriteTarget db);

// Runs `make` at most once per Idempotency-Key. Without the header it simply
// runs. With one (scoped by `route` and `caller`, 0 for none), a key already
// kept answers instead: its answer again, marked Idempotent-Replayed, for the
// same body, 422 for another. Otherwise `make` writes through a transaction
// that, when it answers 200, keeps the key and that answer as it commits; any
// other answer is not kept, so a retry runs again. Of two requests with one
// key at once, the second waits for the first, up to the database's lock
// time-out (then 409), and gets its answer.
router::Task OncePerKey(router::Context& ctx, std::string_view route, std::uint64_t caller,
                        MakeRecord make);

// For a `make` writing through `db`: when `db` keeps a key, the answer kept
// with it is `record` as it is written, which is what `make` answers.
template <class Record>
void AnswerToKeep(const store::WriteTarget& db, const Record& record) {
  // The only rider a write target carries is the key OncePerKey hands it.
  if (auto* keep = dynamic_cast<idempotency::KeyToKeep*>(db.Rider())) {
    keep->answer = [&record] {
      std::string text;
      json::Writer writer(text);
      models::WriteJson(writer, record);
      return text;
    };
  }
}

}  // namespace controllers
