// Memory for the large arrays of a call: the engine vectors, the saved tree,
// the records' per-observation arrays and the working copies of the front
// end.
//
// A large block (at least large_block_bytes) is mapped straight from the
// system (mmap) and unmapped when it is freed; smaller ones, and every block
// on Windows, come from the global operator new like any other allocation of
// the library (so that whatever replaces it sees them).  Going around the C
// library's heap for the large ones matters twice over:
//   * fresh pages read as zero without being written, so the zeros of a
//     zeroed_array cost nothing, and the parts of a table that a fit never
//     touches (most of the vertex and cell tables, which are sized for n
//     vertices) take no memory;
//   * the memory goes back to the system when the call ends.  The C
//     library's heap, once it has handed out and taken back a large block,
//     serves later blocks of that size from the heap and keeps them after
//     they are freed, so the peak of a second call would exceed the first.
// Mapping and unmapping have their own cost, though: every fresh page is a
// fault on first write, and every unmapping flushes the freed pages from
// the other cores the call's threads run on.  At some 10^5 observations,
// where a call makes and frees a few dozen blocks of a few hundred
// kilobytes, that is half a call's time on all threads.  So a freed block
// written whole, below the size that takes large pages, is kept for the
// next request of its size (a few, up to kept_bytes_limit in all, the
// oldest unmapped first), and handed out again zeroed: repeated calls of
// the same size, and the passes of one call, reuse their pages.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace quarvel {

namespace large_memory {

constexpr std::size_t large_block_bytes = std::size_t(1) << 18;

inline bool mapped(std::size_t bytes) {
#if defined(_WIN32)
  static_cast<void>(bytes);
  return false;
#else
  return bytes >= large_block_bytes;
#endif
}

// The freed blocks kept for reuse (engine/zeroed_array.cpp): at most
// kept_slots blocks of at most kept_bytes_limit bytes in all.  A block is
// kept by its size rounded up to whole pages of 4 kB; `take_kept` hands
// out a kept block of the size of `bytes` (nullptr if there is none) and
// `keep` keeps one, unmapping the oldest to make room (false: the block is
// too large to keep, and stays the caller's to unmap).  `release_kept`
// unmaps them all: where a mapping fails, before it is tried again, and
// where the entry returns.  Safe from any thread, and across fork().
constexpr int kept_slots = 32;
constexpr std::size_t kept_bytes_limit = std::size_t(32) << 20;
void* take_kept(std::size_t bytes) noexcept;
bool keep(void* p, std::size_t bytes) noexcept;
void release_kept() noexcept;

// The size of the system's large pages (on x86-64 and most others), and the
// least block that asks for them.
constexpr std::size_t huge_page_bytes = std::size_t(2) << 20;
constexpr std::size_t huge_block_bytes = 2 * huge_page_bytes;

// count elements of `size` bytes each, all zero bits when `zeroed` (mapped
// blocks always are).  `whole`: the caller writes every element (or none):
// a block of at least huge_block_bytes then starts on a large page's
// boundary and asks the system for large pages (madvise MADV_HUGEPAGE; a
// system without them, or that keeps them for other uses, gives small
// ones).  A large page comes with one fault where small ones come with 512,
// and is freed in one step: a block every element of which is written loses
// nothing by it, while one written here and there (a table sized for the
// largest case) would take a large page for each of its pages written.
// A smaller block written whole may be a kept one (take_kept), zeroed here.
// Throws std::bad_alloc when the memory cannot be had or the size in bytes
// would overflow.  count > 0.
inline void* obtain(std::size_t count, std::size_t size, bool zeroed, bool whole = false) {
  if (count > static_cast<std::size_t>(-1) / size) throw std::bad_alloc();
  const std::size_t bytes = count * size;
  void* p = nullptr;
#if !defined(_WIN32)
  if (mapped(bytes)) {
#if defined(MADV_HUGEPAGE)
    if (whole && bytes >= huge_block_bytes) {
      // A mapping one large page longer, trimmed to the block that starts
      // on a large page's boundary.
      void* q = mmap(nullptr, bytes + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (q == MAP_FAILED) {
        release_kept();
        q = mmap(nullptr, bytes + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      }
      if (q == MAP_FAILED) throw std::bad_alloc();
      const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(q);
      const std::uintptr_t start = (at + huge_page_bytes - 1) & ~static_cast<std::uintptr_t>(huge_page_bytes - 1);
      const std::uintptr_t end = start + bytes, mapped_end = at + bytes + huge_page_bytes;
      if (start > at) munmap(q, start - at);
      if (mapped_end > end) munmap(reinterpret_cast<void*>(end), mapped_end - end);
      p = reinterpret_cast<void*>(start);
      madvise(p, bytes & ~(huge_page_bytes - 1), MADV_HUGEPAGE);
      return p;
    }
#endif
    if (whole) {
      p = take_kept(bytes);
      if (p != nullptr) {
        std::memset(p, 0, bytes);
        return p;
      }
    }
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      release_kept();
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
#else
  static_cast<void>(whole);
#endif
  p = ::operator new(bytes);
  if (zeroed) std::memset(p, 0, bytes);
  return p;
}

// Frees a block of obtain(count, size, zeroed, whole); a mapped one written
// whole and below the large pages' size is kept for reuse where there is
// room.
inline void give_back(void* p, std::size_t count, std::size_t size, bool whole = false) noexcept {
  if (p == nullptr) return;
#if !defined(_WIN32)
  const std::size_t bytes = count * size;
  if (mapped(bytes)) {
    if (whole && bytes < huge_block_bytes && keep(p, bytes)) return;
    munmap(p, bytes);
    return;
  }
#else
  static_cast<void>(count);
  static_cast<void>(size);
  static_cast<void>(whole);
#endif
  ::operator delete(p);
}

}  // namespace large_memory

// The allocator of the records' per-observation arrays: std::vector
// semantics, memory as above, every block zero when it is handed out; each
// such array is written whole or not at all, so its large blocks may take
// large pages.  A
// value-initialised element (vector(count), resize(count)) is left as the
// zero it already is, not written: the zeros of a fresh large block cost
// nothing until the element is first written, and then on the thread that
// writes it.  (So a vector that shrinks and grows again within its capacity
// gets its old elements back, not zeros; the records' arrays never do.)
template <class T>
struct mapped_allocator {
  static_assert(std::is_arithmetic<T>::value, "mapped_allocator holds numbers");
  using value_type = T;

  mapped_allocator() = default;
  template <class U>
  mapped_allocator(const mapped_allocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count == 0) return nullptr;
    return static_cast<T*>(large_memory::obtain(count, sizeof(T), true, true));
  }
  void deallocate(T* p, std::size_t count) noexcept { large_memory::give_back(p, count, sizeof(T), true); }

  // Value-initialisation: the element is the zero of the block.
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const mapped_allocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const mapped_allocator<U>&) const noexcept {
    return false;
  }
};

// An owned array of numbers that starts as all zeros (written only for a
// small array: a large one is fresh pages).
// Only what the engine needs: construction with a count of zeros, copies,
// element access, swap and release.  There is no resize, so no element is
// ever left over from an earlier use.  T must be an arithmetic type.
template <class T>
class zeroed_array {
  static_assert(std::is_arithmetic<T>::value, "zeroed_array holds numbers");

 public:
  using value_type = T;

  zeroed_array() = default;
  // count zeros; throws std::bad_alloc when the memory cannot be had.
  explicit zeroed_array(std::size_t count) : p_(allocate(count)), n_(count) {}
  // count zeros of an array whose every element will be written (or none):
  // a large one may take large pages (large_memory::obtain).
  struct whole_t {};
  static constexpr whole_t whole{};
  zeroed_array(std::size_t count, whole_t) : p_(allocate(count, true)), n_(count), whole_(true) {}
  zeroed_array(const zeroed_array& o) : p_(allocate(o.n_)), n_(o.n_) {
    if (n_ > 0) std::memcpy(p_, o.p_, n_ * sizeof(T));
  }
  zeroed_array(zeroed_array&& o) noexcept : p_(o.p_), n_(o.n_), whole_(o.whole_) {
    o.p_ = nullptr;
    o.n_ = 0;
    o.whole_ = false;
  }
  zeroed_array& operator=(const zeroed_array& o) {
    if (this != &o) {
      zeroed_array copy(o);
      swap(copy);
    }
    return *this;
  }
  zeroed_array& operator=(zeroed_array&& o) noexcept {
    zeroed_array moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~zeroed_array() { large_memory::give_back(p_, n_, sizeof(T), whole_); }

  // count copies of value (fresh memory; zeros cost nothing).
  void assign(std::size_t count, T value) {
    zeroed_array fresh(count);
    if (value != T(0))
      for (std::size_t i = 0; i < count; ++i) fresh.p_[i] = value;
    swap(fresh);
  }
  // Frees the memory; the array is then empty.
  void clear() noexcept {
    large_memory::give_back(p_, n_, sizeof(T), whole_);
    p_ = nullptr;
    n_ = 0;
    whole_ = false;
  }
  void swap(zeroed_array& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(whole_, o.whole_);
  }

  T* data() noexcept { return p_; }
  const T* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  T* begin() noexcept { return p_; }
  T* end() noexcept { return p_ + n_; }
  const T* begin() const noexcept { return p_; }
  const T* end() const noexcept { return p_ + n_; }

 private:
  static T* allocate(std::size_t count, bool whole = false) {
    if (count == 0) return nullptr;
    return static_cast<T*>(large_memory::obtain(count, sizeof(T), true, whole));
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
  bool whole_ = false;  // obtained as written whole (it may be kept for reuse)
};

}  // namespace quarvel
