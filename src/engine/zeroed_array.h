// An owned array of numbers that starts as all zeros, for the large tables of
// the engine and of the saved tree.
//
// A large array is mapped straight from the system (mmap) and unmapped when
// it is freed: fresh pages read as zero without being written, so the zeros
// cost nothing and the parts of a table that a fit never touches (most of the
// vertex and cell tables, which are sized for n vertices) take no memory.  A
// std::vector of the same size would write every element.  Going around the C
// library's heap also keeps these arrays out of its free lists: a heap that
// has held a large block may keep it, and hand it back to a later calloc that
// must then clear it.  Small arrays, and every array on Windows, come from
// calloc.
//
// Only what the engine needs: construction with a count of zeros, copies,
// element access, swap and release.  There is no resize, so no element is
// ever left over from an earlier use.  T must be an arithmetic type.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace quarvel {

template <class T>
class zeroed_array {
  static_assert(std::is_arithmetic<T>::value, "zeroed_array holds numbers");

 public:
  using value_type = T;

  zeroed_array() = default;
  // count zeros; throws std::bad_alloc when the memory cannot be had (calloc
  // also refuses a count whose size in bytes would overflow).
  explicit zeroed_array(std::size_t count) : p_(allocate(count)), n_(count) {}
  zeroed_array(const zeroed_array& o) : p_(allocate(o.n_)), n_(o.n_) {
    if (n_ > 0) std::memcpy(p_, o.p_, n_ * sizeof(T));
  }
  zeroed_array(zeroed_array&& o) noexcept : p_(o.p_), n_(o.n_) {
    o.p_ = nullptr;
    o.n_ = 0;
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
  ~zeroed_array() { release(p_, n_); }

  // count copies of value (fresh memory; zeros cost nothing).
  void assign(std::size_t count, T value) {
    zeroed_array fresh(count);
    if (value != T(0))
      for (std::size_t i = 0; i < count; ++i) fresh.p_[i] = value;
    swap(fresh);
  }
  // Frees the memory; the array is then empty.
  void clear() noexcept {
    release(p_, n_);
    p_ = nullptr;
    n_ = 0;
  }
  void swap(zeroed_array& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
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
  // Arrays of at least this many bytes are mapped from the system.
  static constexpr std::size_t mapped_bytes = std::size_t(1) << 18;

  static bool mapped(std::size_t count) {
#if defined(_WIN32)
    static_cast<void>(count);
    return false;
#else
    return count >= mapped_bytes / sizeof(T);
#endif
  }

  static T* allocate(std::size_t count) {
    if (count == 0) return nullptr;
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = nullptr;
#if !defined(_WIN32)
    if (mapped(count)) {
      p = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
#endif
    p = std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  static void release(T* p, std::size_t count) noexcept {
    if (p == nullptr) return;
#if !defined(_WIN32)
    if (mapped(count)) {
      munmap(p, count * sizeof(T));
      return;
    }
#endif
    std::free(p);
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace quarvel
