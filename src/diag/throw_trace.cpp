#include "diag/throw_trace.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <cxxabi.h>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

// The interposer lives in this file next to LastThrowTrace on purpose: any use of the trace
// makes the linker pull this object out of a static library, and then the executable's
// __cxa_throw takes precedence over the one in the shared libstdc++, including for throws
// made inside libstdc++ itself.

namespace diag {
namespace {

constexpr std::size_t kMaxThrowFrames = 64;

// Plain arrays of trivial types, so the thread_local needs no constructor and no allocation.
struct ThrowTrace {
  std::array<void*, kMaxThrowFrames> frames;
  std::size_t size;
};

thread_local ThrowTrace lastThrowTrace{};

struct CaptureState {
  ThrowTrace* trace;
  std::size_t framesToSkip;
};

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* arg) {
  auto* state = static_cast<CaptureState*>(arg);
  if (state->framesToSkip > 0) {
    --state->framesToSkip;
    return _URC_NO_REASON;
  }
  ThrowTrace& trace = *state->trace;
  if (trace.size == trace.frames.size()) return _URC_END_OF_STACK;
  const _Unwind_Ptr pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
  // The unwinder gives code addresses as integers; the trace keeps them as pointers.
  trace.frames[trace.size++] = reinterpret_cast<void*>(pc);  // NOLINT(performance-no-int-to-ptr)
  return _URC_NO_REASON;
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow FindRealCxaThrow() {
  void* symbol = dlsym(RTLD_NEXT, "__cxa_throw");
  if (symbol == nullptr) {
    // Without the real one no exception can be raised at all; there is nothing to fall back to.
    std::fputs("diag: cannot find the C++ runtime's __cxa_throw\n", stderr);
    std::abort();
  }
  return reinterpret_cast<CxaThrow>(symbol);
}

}  // namespace

std::span<void* const> LastThrowTrace() {
  return {lastThrowTrace.frames.data(), lastThrowTrace.size};
}

}  // namespace diag

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" void __cxa_throw(void* thrownObject, std::type_info* type, void (*destructor)(void*)) {
  static const diag::CxaThrow realCxaThrow = diag::FindRealCxaThrow();
  diag::lastThrowTrace.size = 0;
  // The first frame the unwinder reports is this function; the trace starts at the thrower.
  diag::CaptureState state{&diag::lastThrowTrace, 1};
  _Unwind_Backtrace(diag::RecordFrame, &state);
  realCxaThrow(thrownObject, type, destructor);
  __builtin_unreachable();
}
