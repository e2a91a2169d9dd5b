#include "linalg/portable/blas_level1.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quarvel::blas::portable {

namespace {

using index = std::ptrdiff_t;

// Offset (0-based) of the first element visited: with a negative increment
// the walk starts at the far end, element 1 + (n - 1) * |inc|.
index first_offset(int n, int inc) { return inc < 0 ? static_cast<index>(n - 1) * -static_cast<index>(inc) : 0; }

}  // namespace

double ddot(int n, const double* x, int incx, const double* y, int incy) {
  double dtemp = 0.0;
  if (n <= 0) return dtemp;
  index ix = first_offset(n, incx), iy = first_offset(n, incy);
  for (int i = 1; i <= n; ++i) {
    dtemp = dtemp + x[ix] * y[iy];
    ix += incx;
    iy += incy;
  }
  return dtemp;
}

void daxpy(int n, double alpha, const double* x, int incx, double* y, int incy) {
  if (n <= 0 || alpha == 0.0) return;
  index ix = first_offset(n, incx), iy = first_offset(n, incy);
  for (int i = 1; i <= n; ++i) {
    y[iy] = y[iy] + alpha * x[ix];
    ix += incx;
    iy += incy;
  }
}

void dscal(int n, double alpha, double* x, int incx) {
  if (n <= 0 || incx <= 0) return;
  index ix = 0;
  for (int i = 1; i <= n; ++i) {
    x[ix] = alpha * x[ix];
    ix += incx;
  }
}

double dnrm2(int n, const double* x, int incx) {
  if (n <= 0) return 0.0;
  // Thresholds and scalings for doubles (radix 2, 53 digits, exponents
  // -1021..1024): squares of values below tsml would underflow and are taken
  // scaled up by ssml; squares above tbig would overflow and are taken scaled
  // down by sbig.  Every factor is a power of two, so scaling is exact.
  const double tsml = std::ldexp(1.0, -511);
  const double tbig = std::ldexp(1.0, 486);
  const double ssml = std::ldexp(1.0, 537);
  const double sbig = std::ldexp(1.0, -538);
  const double max_finite = std::numeric_limits<double>::max();

  bool notbig = true;
  double asml = 0.0, amed = 0.0, abig = 0.0;
  index ix = first_offset(n, incx);
  for (int i = 1; i <= n; ++i) {
    const double ax = std::fabs(x[ix]);
    if (ax > tbig) {
      abig = abig + (ax * sbig) * (ax * sbig);
      notbig = false;
    } else if (ax < tsml) {
      // Once a huge value has been seen the tiny ones cannot matter.
      if (notbig) asml = asml + (ax * ssml) * (ax * ssml);
    } else {
      // Mid-range values, and NaN, which then carries through to the result.
      amed = amed + ax * ax;
    }
    ix += incx;
  }

  // Combine the accumulators: the huge one absorbs the mid-range one; the
  // tiny one is combined with the mid-range one by a safe hypotenuse.
  double scl = 1.0, sumsq = 0.0;
  if (abig > 0.0) {
    if (amed > 0.0 || amed > max_finite || amed != amed) abig = abig + (amed * sbig) * sbig;
    scl = 1.0 / sbig;
    sumsq = abig;
  } else if (asml > 0.0) {
    if (amed > 0.0 || amed > max_finite || amed != amed) {
      amed = std::sqrt(amed);
      asml = std::sqrt(asml) / ssml;
      const double ymin = asml > amed ? amed : asml;
      const double ymax = asml > amed ? asml : amed;
      scl = 1.0;
      sumsq = ymax * ymax * (1.0 + (ymin / ymax) * (ymin / ymax));
    } else {
      scl = 1.0 / ssml;
      sumsq = asml;
    }
  } else {
    scl = 1.0;
    sumsq = amed;
  }
  return scl * std::sqrt(sumsq);
}

void dswap(int n, double* x, int incx, double* y, int incy) {
  if (n <= 0) return;
  index ix = first_offset(n, incx), iy = first_offset(n, incy);
  for (int i = 1; i <= n; ++i) {
    const double dtemp = x[ix];
    x[ix] = y[iy];
    y[iy] = dtemp;
    ix += incx;
    iy += incy;
  }
}

void dcopy(int n, const double* x, int incx, double* y, int incy) {
  if (n <= 0) return;
  index ix = first_offset(n, incx), iy = first_offset(n, incy);
  for (int i = 1; i <= n; ++i) {
    y[iy] = x[ix];
    ix += incx;
    iy += incy;
  }
}

void drotg(double& a, double& b, double& c, double& s) {
  // The scale is kept between the smallest normal number and its reciprocal
  // so that neither a / scl nor b / scl can overflow.
  const double safmin = std::numeric_limits<double>::min();
  const double safmax = 1.0 / safmin;
  const double anorm = std::fabs(a), bnorm = std::fabs(b);
  if (bnorm == 0.0) {
    // Nothing to rotate away: r = a (0 when both are 0), z = 0.
    c = 1.0;
    s = 0.0;
    b = 0.0;
  } else if (anorm == 0.0) {
    c = 0.0;
    s = 1.0;
    a = b;
    b = 1.0;
  } else {
    const double scl = std::min(safmax, std::max({safmin, anorm, bnorm}));
    // r takes the sign of the larger of a and b, of b when they tie.
    const double roe = anorm > bnorm ? a : b;
    const double as = a / scl, bs = b / scl;
    const double r = std::copysign(1.0, roe) * scl * std::sqrt(as * as + bs * bs);
    c = a / r;
    s = b / r;
    double z = 1.0;
    if (anorm > bnorm)
      z = s;
    else if (c != 0.0)
      z = 1.0 / c;
    a = r;
    b = z;
  }
}

void drot(int n, double* x, int incx, double* y, int incy, double c, double s) {
  if (n <= 0) return;
  index ix = first_offset(n, incx), iy = first_offset(n, incy);
  for (int i = 1; i <= n; ++i) {
    const double dtemp = c * x[ix] + s * y[iy];
    y[iy] = c * y[iy] - s * x[ix];
    x[ix] = dtemp;
    ix += incx;
    iy += incy;
  }
}

int idamax(int n, const double* x, int incx) {
  if (n < 1 || incx <= 0) return 0;
  int result = 1;
  if (n == 1) return result;
  double dmax = std::fabs(x[0]);
  index ix = incx;
  for (int i = 2; i <= n; ++i) {
    if (std::fabs(x[ix]) > dmax) {
      result = i;
      dmax = std::fabs(x[ix]);
    }
    ix += incx;
  }
  return result;
}

}  // namespace quarvel::blas::portable
