#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace service {

// The connections the process opens when DB_POOL_SIZE is unset: this many,
// or two for each event loop where that is more.
inline constexpr std::size_t kDefaultConnections = 16;

// How many event loops and hashing threads the service runs, and how the
// database connections are dealt to the loops. Every connection to the
// primary the process opens belongs to one loop's pool (its reader, the
// connections it lends, the purges and the standby check of the first loop),
// so the shares add up to `connections` exactly; the standby, a server of
// its own, gets the same shares of a bound of its own.
struct LoopPlan {
  std::size_t loops = 1;
  // The loops asked for (EVENT_LOOPS, else one per usable CPU); more than
  // `loops` when the connections could not give each two.
  std::size_t loopsAsked = 1;
  std::size_t hashingThreads = 1;
  std::size_t connections = 2;

  // Loop `index`'s connections: an equal share, the first loops taking one
  // more each until the remainder is dealt.
  std::size_t ShareOf(std::size_t index) const;
  // One line for the operator: what runs, and why fewer loops than asked.
  std::string Describe() const;
};

// `cpus` the process may use, EVENT_LOOPS and DB_POOL_SIZE when set. A loop
// needs two connections (store::kMinConnectionsPerLoop): when the bound
// cannot give that to every loop asked for, fewer loops run, each with its
// own connections, rather than loops sharing another's, whose pool and
// sockets belong to that loop's thread alone. `poolSize` must be at least two.
LoopPlan PlanLoops(std::size_t cpus, std::optional<std::size_t> eventLoops,
                   std::optional<std::size_t> poolSize);

}  // namespace service
