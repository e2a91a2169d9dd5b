// 1-based array views.
//
// The numerical routines are written with the 1-based indices of their
// algorithms.  A view holds the address of element 1 (or row 0 for value and
// slope rows) and the number of elements, so that `a(i)` reads like the
// algorithm and never forms an address before the start of the array.  With
// QUARVEL_CHECK_BOUNDS every access is checked and a fault aborts at once.
#pragma once

#include <cstddef>

namespace quarvel {

using index_t = std::ptrdiff_t;

[[noreturn]] void bounds_failure(const char* file, int line);

#if defined(QUARVEL_CHECK_BOUNDS) && QUARVEL_CHECK_BOUNDS
#define QV_BOUNDS(cond) ((cond) ? static_cast<void>(0) : ::quarvel::bounds_failure(__FILE__, __LINE__))
#else
#define QV_BOUNDS(cond) static_cast<void>(0)
#endif

// A hint that the memory at `address` will be read soon, for loops that
// gather through an index array (the address of an element of an array; no
// effect on any result).
inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  static_cast<void>(address);
#endif
}

// vec1<T>: elements 1..n.
template <class T>
struct vec1 {
  T* p = nullptr;
  index_t n = 0;

  vec1() = default;
  vec1(T* data, index_t count) : p(data), n(count) {}
  // A view of T converts to a view of const T.
  template <class U>
  vec1(const vec1<U>& o) : p(o.p), n(o.n) {}

  T& operator()(index_t i) const {
    QV_BOUNDS(i >= 1 && i <= n);
    return p[i - 1];
  }
  // Address of element i, for BLAS calls; i = n + 1 (one past the end) is allowed.
  T* at(index_t i) const {
    QV_BOUNDS(i >= 1 && i <= n + 1);
    return p + (i - 1);
  }
  // Elements first..first+count-1 as a view of its own.
  vec1 sub(index_t first, index_t count) const {
    QV_BOUNDS(count >= 0 && first >= 1 && first - 1 + count <= n);
    return vec1(p + (first - 1), count);
  }
  index_t size() const { return n; }
};

// vec0<T>: elements 0..n-1.
template <class T>
struct vec0 {
  T* p = nullptr;
  index_t n = 0;

  vec0() = default;
  vec0(T* data, index_t count) : p(data), n(count) {}
  template <class U>
  vec0(const vec0<U>& o) : p(o.p), n(o.n) {}

  T& operator()(index_t i) const {
    QV_BOUNDS(i >= 0 && i < n);
    return p[i];
  }
  index_t size() const { return n; }
};

// mat1<T>: column-major matrix, rows 1..ld, columns 1..cols, element (i, j)
// at position i + (j - 1) * ld of the array.
template <class T>
struct mat1 {
  T* p = nullptr;
  index_t ld = 0;
  index_t cols = 0;

  mat1() = default;
  mat1(T* data, index_t lead, index_t columns) : p(data), ld(lead), cols(columns) {}
  template <class U>
  mat1(const mat1<U>& o) : p(o.p), ld(o.ld), cols(o.cols) {}

  T& operator()(index_t i, index_t j) const {
    QV_BOUNDS(i >= 1 && i <= ld && j >= 1 && j <= cols);
    return p[(i - 1) + (j - 1) * ld];
  }
  // Address of element (i, j); (ld + 1, cols) and (1, cols + 1) mark the end.
  T* at(index_t i, index_t j) const {
    QV_BOUNDS(i >= 1 && j >= 1 && (i - 1) + (j - 1) * ld <= ld * cols);
    return p + (i - 1) + (j - 1) * ld;
  }
  vec1<T> col(index_t j) const {
    QV_BOUNDS(j >= 1 && j <= cols);
    return vec1<T>(p + (j - 1) * ld, ld);
  }
  vec1<T> flat() const { return vec1<T>(p, ld * cols); }
};

// mat01<T>: column-major matrix whose rows are numbered 0..ld-1 and columns
// 1..cols: the value-and-slope rows of vertex arrays, row 0 the value.
template <class T>
struct mat01 {
  T* p = nullptr;
  index_t ld = 0;
  index_t cols = 0;

  mat01() = default;
  mat01(T* data, index_t lead, index_t columns) : p(data), ld(lead), cols(columns) {}
  template <class U>
  mat01(const mat01<U>& o) : p(o.p), ld(o.ld), cols(o.cols) {}

  T& operator()(index_t t, index_t j) const {
    QV_BOUNDS(t >= 0 && t < ld && j >= 1 && j <= cols);
    return p[t + (j - 1) * ld];
  }
  vec1<T> flat() const { return vec1<T>(p, ld * cols); }
};

}  // namespace quarvel
