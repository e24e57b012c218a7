// The replaced global allocation functions behind alloc_failure.h. Kept in a
// file of their own so that no caller sees them inlined. Every plain form is
// replaced, so that all of them pair malloc with free.
#include "alloc_failure.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long gFailingAllocation = -1;
}

namespace tonebeacon {
void failAllocation(long n) {
  gFailingAllocation = n;
}
}  // namespace tonebeacon

void* operator new(std::size_t size) {
  if (gFailingAllocation >= 0 && gFailingAllocation-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
