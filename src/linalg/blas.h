// The BLAS level-1 routines the engine calls, with 1-based (Fortran) index
// results.  On Linux they go straight to the system BLAS through CBLAS; a
// build for a target without a system BLAS (the Windows DLL) defines
// QUARVEL_PORTABLE_BLAS and gets the library's own implementation of the
// same nine routines instead.
#pragma once

#if defined(QUARVEL_PORTABLE_BLAS)

#include "linalg/portable/blas_level1.h"

namespace quarvel::blas {

inline double ddot(int n, const double* x, int incx, const double* y, int incy) {
  return portable::ddot(n, x, incx, y, incy);
}
inline void daxpy(int n, double alpha, const double* x, int incx, double* y, int incy) {
  portable::daxpy(n, alpha, x, incx, y, incy);
}
inline void dscal(int n, double alpha, double* x, int incx) { portable::dscal(n, alpha, x, incx); }
inline double dnrm2(int n, const double* x, int incx) { return portable::dnrm2(n, x, incx); }
inline void dswap(int n, double* x, int incx, double* y, int incy) { portable::dswap(n, x, incx, y, incy); }
inline void dcopy(int n, const double* x, int incx, double* y, int incy) { portable::dcopy(n, x, incx, y, incy); }
// Builds a plane rotation: a becomes r, b the reconstruction value.
inline void drotg(double* a, double* b, double* c, double* s) { portable::drotg(*a, *b, *c, *s); }
inline void drot(int n, double* x, int incx, double* y, int incy, double c, double s) {
  portable::drot(n, x, incx, y, incy, c, s);
}
// Index (1-based) of the first element of largest magnitude; 0 when n < 1.
inline int idamax(int n, const double* x, int incx) { return portable::idamax(n, x, incx); }

}  // namespace quarvel::blas

#else

#include <cblas.h>

namespace quarvel::blas {

inline double ddot(int n, const double* x, int incx, const double* y, int incy) {
  return cblas_ddot(n, x, incx, y, incy);
}
inline void daxpy(int n, double alpha, const double* x, int incx, double* y, int incy) {
  cblas_daxpy(n, alpha, x, incx, y, incy);
}
inline void dscal(int n, double alpha, double* x, int incx) { cblas_dscal(n, alpha, x, incx); }
inline double dnrm2(int n, const double* x, int incx) { return cblas_dnrm2(n, x, incx); }
inline void dswap(int n, double* x, int incx, double* y, int incy) { cblas_dswap(n, x, incx, y, incy); }
inline void dcopy(int n, const double* x, int incx, double* y, int incy) {
  cblas_dcopy(n, x, incx, y, incy);
}
// Builds a plane rotation: a becomes r, b the reconstruction value.
inline void drotg(double* a, double* b, double* c, double* s) { cblas_drotg(a, b, c, s); }
inline void drot(int n, double* x, int incx, double* y, int incy, double c, double s) {
  cblas_drot(n, x, incx, y, incy, c, s);
}
// Index (1-based) of the first element of largest magnitude; 0 when n < 1.
inline int idamax(int n, const double* x, int incx) {
  if (n < 1 || incx <= 0) return 0;
  return static_cast<int>(cblas_idamax(n, x, incx)) + 1;
}

}  // namespace quarvel::blas

#endif
