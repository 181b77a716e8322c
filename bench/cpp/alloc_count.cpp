// A preloaded counter of operator new calls, for measuring allocations per
// request (bench/http_path.sh). Never linked into the service: it replaces the
// global operator new only in a process started with LD_PRELOAD. SIGUSR2
// writes the count so far to standard error as "allocations=N\n".
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>

namespace {

std::atomic<unsigned long long> allocations{0};

void* Counted(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* CountedAligned(std::size_t size, std::align_val_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  const auto alignment = static_cast<std::size_t>(align);
  if (::posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                       size == 0 ? 1 : size) == 0) {
    return p;
  }
  throw std::bad_alloc();
}

// Only async-signal-safe calls: digits formatted by hand, one write(2).
void Report(int /*signal*/) {
  char text[48] = "allocations=";
  char digits[24];
  int n = 0;
  unsigned long long value = allocations.load(std::memory_order_relaxed);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int at = 12;
  while (n > 0) text[at++] = digits[--n];
  text[at++] = '\n';
  (void)::write(STDERR_FILENO, text, static_cast<std::size_t>(at));
}

[[gnu::constructor]] void InstallReport() { std::signal(SIGUSR2, Report); }

}  // namespace

void* operator new(std::size_t size) { return Counted(size); }
void* operator new[](std::size_t size) { return Counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align) { return CountedAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) {
  return CountedAligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
