#pragma once

#include <span>

namespace diag {

// Return addresses of the stack at the most recent throw on the calling thread, innermost
// first, starting at the function that threw. The trace survives std::rethrow_exception (it
// does not throw anew), so a handler that catches an exception after it crossed coroutine
// frames still sees where it was born. Any later throw on this thread, even one caught
// internally, overwrites the buffer the span refers to: copy it before doing anything that
// may throw.
std::span<void* const> LastThrowTrace();

}  // namespace diag
