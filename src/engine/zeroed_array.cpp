// The freed blocks kept for reuse (engine/zeroed_array.h).
#include "engine/zeroed_array.h"

#if !defined(_WIN32)
#include <pthread.h>

#include <mutex>
#include <new>

namespace quarvel {
namespace large_memory {

namespace {

constexpr std::size_t kept_page_bytes = 4096;

std::size_t whole_pages(std::size_t bytes) { return (bytes + kept_page_bytes - 1) & ~(kept_page_bytes - 1); }

// The kept blocks, oldest first, in a table of fixed size: keeping a block
// allocates nothing.  The table lives in static storage of its own, not on
// the heap (a call leaves nothing allocated behind), and is never destroyed:
// the pool's threads may free blocks after the static destructors have run.
struct kept_blocks {
  std::mutex mutex;
  void* start[kept_slots] = {};
  std::size_t bytes[kept_slots] = {};
  int count = 0;
  std::size_t total = 0;

  void remove(int i) {
    total -= bytes[i];
    for (int j = i + 1; j < count; ++j) {
      start[j - 1] = start[j];
      bytes[j - 1] = bytes[j];
    }
    --count;
  }
};

kept_blocks* the_kept = nullptr;

// fork(): the table's mutex is held across it, so that the child's copy is
// consistent; the child's kept blocks are its own copies of the parent's.
void before_fork() { the_kept->mutex.lock(); }
void after_fork() { the_kept->mutex.unlock(); }

kept_blocks& kept() {
  alignas(kept_blocks) static unsigned char storage[sizeof(kept_blocks)];
  static kept_blocks* const made = [] {
    the_kept = new (storage) kept_blocks;
    pthread_atfork(before_fork, after_fork, after_fork);
    return the_kept;
  }();
  return *made;
}

}  // namespace

void* take_kept(std::size_t bytes) noexcept {
  const std::size_t size = whole_pages(bytes);
  kept_blocks& k = kept();
  const std::lock_guard<std::mutex> lock(k.mutex);
  for (int i = k.count - 1; i >= 0; --i) {
    if (k.bytes[i] != size) continue;
    void* p = k.start[i];
    k.remove(i);
    return p;
  }
  return nullptr;
}

bool keep(void* p, std::size_t bytes) noexcept {
  const std::size_t size = whole_pages(bytes);
  if (size > kept_bytes_limit) return false;
  void* unmap_start[kept_slots];
  std::size_t unmap_bytes[kept_slots];
  int unmapped = 0;
  kept_blocks& k = kept();
  {
    const std::lock_guard<std::mutex> lock(k.mutex);
    while (k.count == kept_slots || k.total + size > kept_bytes_limit) {
      unmap_start[unmapped] = k.start[0];
      unmap_bytes[unmapped] = k.bytes[0];
      ++unmapped;
      k.remove(0);
    }
    k.start[k.count] = p;
    k.bytes[k.count] = size;
    ++k.count;
    k.total += size;
  }
  for (int i = 0; i < unmapped; ++i) munmap(unmap_start[i], unmap_bytes[i]);
  return true;
}

void release_kept() noexcept {
  void* unmap_start[kept_slots];
  std::size_t unmap_bytes[kept_slots];
  int unmapped = 0;
  kept_blocks& k = kept();
  {
    const std::lock_guard<std::mutex> lock(k.mutex);
    for (; unmapped < k.count; ++unmapped) {
      unmap_start[unmapped] = k.start[unmapped];
      unmap_bytes[unmapped] = k.bytes[unmapped];
    }
    k.count = 0;
    k.total = 0;
  }
  for (int i = 0; i < unmapped; ++i) munmap(unmap_start[i], unmap_bytes[i]);
}

}  // namespace large_memory
}  // namespace quarvel

#else

namespace quarvel {
namespace large_memory {

// Windows maps no block: nothing is kept.
void* take_kept(std::size_t) noexcept { return nullptr; }
bool keep(void*, std::size_t) noexcept { return false; }
void release_kept() noexcept {}

}  // namespace large_memory
}  // namespace quarvel

#endif
