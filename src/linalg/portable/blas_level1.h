// The nine BLAS level-1 routines the engine calls, written out for targets
// that have no system BLAS (the Windows DLL).  Each follows the reference
// BLAS: the same argument conventions (a negative increment walks the vector
// from its far end), the same early returns, the same order of operations,
// the overflow-safe accumulation of dnrm2 and the sign rule of drotg.  Only
// element indices are computed, never an address outside the vector.
#pragma once

namespace quarvel::blas::portable {

// Sum of x(i) * y(i) over n elements; 0 when n < 1.
double ddot(int n, const double* x, int incx, const double* y, int incy);

// y := alpha * x + y over n elements; nothing when n < 1 or alpha is 0.
void daxpy(int n, double alpha, const double* x, int incx, double* y, int incy);

// x := alpha * x over n elements; nothing when n < 1 or incx < 1.
void dscal(int n, double alpha, double* x, int incx);

// Euclidean norm of x without overflow or harmful underflow: squares are
// summed in three accumulators (tiny values scaled up, huge values scaled
// down, the rest as they are) that are combined at the end.  0 when n < 1.
double dnrm2(int n, const double* x, int incx);

// Exchanges x and y over n elements.
void dswap(int n, double* x, int incx, double* y, int incy);

// y := x over n elements.
void dcopy(int n, const double* x, int incx, double* y, int incy);

// Builds the plane rotation [c s; -s c] that maps (a, b) to (r, 0).
//   a (in/out) on entry a, on exit r = +-sqrt(a^2 + b^2), with the sign of a
//              when |a| > |b| and of b otherwise (r = 0 when both are 0).
//   b (in/out) on entry b, on exit the reconstruction value z: s when
//              |a| > |b|, 1 / c when |b| >= |a| and c != 0, 1 when c = 0.
//   c, s (out) the cosine and sine; c = 1, s = 0 when b = 0.
void drotg(double& a, double& b, double& c, double& s);

// Applies the rotation: (x(i), y(i)) := (c x(i) + s y(i), c y(i) - s x(i)).
void drot(int n, double* x, int incx, double* y, int incy, double c, double s);

// Index (1-based) of the first element of largest magnitude; 0 when n < 1
// or incx < 1.
int idamax(int n, const double* x, int incx);

}  // namespace quarvel::blas::portable
