// A replacement of the global allocation functions that counts live blocks
// and can be told to fail its N-th allocation (alone, or with every one
// after it), for the allocation-failure sweeps.  Include it in exactly one
// source file of a test program: it defines the replaceable functions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

namespace failing_allocator {

// The allocator's state.  The test is single-threaded: the counters are
// touched only by the calls made here (and by the test framework between
// them, which the countdown never sees).
struct allocator_state {
  long long live = 0;          // blocks allocated and not yet freed
  long long countdown = 0;     // 0: off; else allocations left before the failing one
  bool persistent = false;     // keep failing after the first failure
  bool failing = false;        // a persistent failure has started
  long long failures = 0;      // failures injected since arm()
  long long allocations = 0;   // allocation requests since arm()
};
allocator_state state;

// Whether this request fails.
bool fail_now() {
  ++state.allocations;
  if (state.failing) {
    ++state.failures;
    return true;
  }
  if (state.countdown > 0 && --state.countdown == 0) {
    ++state.failures;
    state.failing = state.persistent;
    return true;
  }
  return false;
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (fail_now()) return nullptr;
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p != nullptr) ++state.live;
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  --state.live;
  std::free(p);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace failing_allocator

// Every replaceable allocation and deallocation function.
void* operator new(std::size_t size) { return failing_allocator::allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return failing_allocator::allocate_or_throw(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return failing_allocator::allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return failing_allocator::allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return failing_allocator::allocate_or_throw(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return failing_allocator::allocate_or_throw(size, std::size_t(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return failing_allocator::allocate(size, std::size_t(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return failing_allocator::allocate(size, std::size_t(a));
}
void operator delete(void* p) noexcept { failing_allocator::release(p); }
void operator delete[](void* p) noexcept { failing_allocator::release(p); }
void operator delete(void* p, std::size_t) noexcept { failing_allocator::release(p); }
void operator delete[](void* p, std::size_t) noexcept { failing_allocator::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failing_allocator::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { failing_allocator::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { failing_allocator::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { failing_allocator::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { failing_allocator::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { failing_allocator::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { failing_allocator::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { failing_allocator::release(p); }

namespace failing_allocator {

void arm(long long n, bool persistent) {
  state.countdown = n;
  state.persistent = persistent;
  state.failing = false;
  state.failures = 0;
  state.allocations = 0;
}

void disarm() {
  state.countdown = 0;
  state.failing = false;
}

}  // namespace failing_allocator
