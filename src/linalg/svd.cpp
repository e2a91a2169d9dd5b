// Singular value decomposition by Householder bidiagonalisation and
// implicitly shifted QR sweeps, with the arithmetic of the LINPACK DSVDC
// algorithm.
#include "linalg/svd.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "linalg/blas.h"
#include "linalg/index1.h"

namespace quarvel {

namespace {

static_assert(std::numeric_limits<double>::is_iec559, "IEEE double arithmetic is required");

// a + b rounded to double.  The negligibility tests ask whether adding a
// magnitude to a sum leaves the sum unchanged, which only works when both
// sums are rounded to double; where the compiler evaluates in a wider format,
// a volatile store forces the rounding.
inline double rounded_sum(double a, double b) {
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
  return a + b;
#else
  volatile double s = a + b;
  return s;
#endif
}

// Largest of five magnitudes.
inline double max_abs(double a, double b, double c, double d, double e) {
  return std::max({std::fabs(a), std::fabs(b), std::fabs(c), std::fabs(d), std::fabs(e)});
}

}  // namespace

// In the body n = rows, p = cols and m = min(p, n + 1), LINPACK's names.
void svd_decompose(double* a_p, int ld_a, int rows, int cols, const svd_outputs& out, double* work_p, int task,
                   int& status) {
  double* const sigma_p = out.sigma;
  double* const superdiag_p = out.superdiag;
  double* const u_p = out.u;
  double* const v_p = out.v;
  const int ld_u = out.ld_u, ld_v = out.ld_v;
  status = 0;
  const int n = rows;
  const int p = cols;
  if (n < 1 || p < 1) return;

  const int maxit = 30;
  const int jobu = (task % 100) / 10;
  const int ncu = jobu > 1 ? std::min(n, p) : n;
  const bool wantu = jobu != 0;
  const bool wantv = task % 10 != 0;

  const mat1<double> x(a_p, ld_a, p);
  const vec1<double> s(sigma_p, std::min(n + 1, p));
  const vec1<double> e(superdiag_p, p);
  const mat1<double> u(u_p, ld_u, wantu ? ncu : 0);
  const mat1<double> v(v_p, ld_v, wantv ? p : 0);
  const vec1<double> work(work_p, n);

  // Reduce A to bidiagonal form: column reflections store their diagonal in
  // sigma, row reflections their superdiagonal in superdiag.
  const int nct = std::min(n - 1, p);
  const int nrt = std::max(0, std::min(p - 2, n));
  const int lu = std::max(nct, nrt);
  for (int l = 1; l <= lu; ++l) {
    const int lp1 = l + 1;
    if (l <= nct) {
      // Reflection zeroing column l below the diagonal.
      s(l) = blas::dnrm2(n - l + 1, x.at(l, l), 1);
      if (s(l) != 0.0) {
        if (x(l, l) != 0.0) s(l) = std::copysign(s(l), x(l, l));
        blas::dscal(n - l + 1, 1.0 / s(l), x.at(l, l), 1);
        x(l, l) = 1.0 + x(l, l);
      }
      s(l) = -s(l);
    }
    for (int j = lp1; j <= p; ++j) {
      if (l <= nct && s(l) != 0.0) {
        const double t = -blas::ddot(n - l + 1, x.at(l, l), 1, x.at(l, j), 1) / x(l, l);
        blas::daxpy(n - l + 1, t, x.at(l, l), 1, x.at(l, j), 1);
      }
      // Row l to the right of the diagonal, for the row reflection.
      e(j) = x(l, j);
    }
    // Keep the Householder vector for building U.
    if (wantu && l <= nct) {
      for (int i = l; i <= n; ++i) u(i, l) = x(i, l);
    }
    if (l <= nrt) {
      // Reflection zeroing row l beyond the superdiagonal.
      e(l) = blas::dnrm2(p - l, e.at(lp1), 1);
      if (e(l) != 0.0) {
        if (e(lp1) != 0.0) e(l) = std::copysign(e(l), e(lp1));
        blas::dscal(p - l, 1.0 / e(l), e.at(lp1), 1);
        e(lp1) = 1.0 + e(lp1);
      }
      e(l) = -e(l);
      if (lp1 <= n && e(l) != 0.0) {
        // Apply it to rows l+1..n of columns l+1..p.
        for (int i = lp1; i <= n; ++i) work(i) = 0.0;
        for (int j = lp1; j <= p; ++j) blas::daxpy(n - l, e(j), x.at(lp1, j), 1, work.at(lp1), 1);
        for (int j = lp1; j <= p; ++j) blas::daxpy(n - l, -e(j) / e(lp1), work.at(lp1), 1, x.at(lp1, j), 1);
      }
      // Keep the Householder vector for building V.
      if (wantv) {
        for (int i = lp1; i <= p; ++i) v(i, l) = e(i);
      }
    }
  }

  // The bidiagonal matrix of order m.
  int m = std::min(p, n + 1);
  const int nctp1 = nct + 1;
  const int nrtp1 = nrt + 1;
  if (nct < p) s(nctp1) = x(nctp1, nctp1);
  if (n < m) s(m) = 0.0;
  if (nrtp1 < m) e(nrtp1) = x(nrtp1, m);
  e(m) = 0.0;

  // Build U from the column reflections, last to first.
  if (wantu) {
    for (int j = nctp1; j <= ncu; ++j) {
      for (int i = 1; i <= n; ++i) u(i, j) = 0.0;
      u(j, j) = 1.0;
    }
    for (int l = nct; l >= 1; --l) {
      if (s(l) != 0.0) {
        for (int j = l + 1; j <= ncu; ++j) {
          const double t = -blas::ddot(n - l + 1, u.at(l, l), 1, u.at(l, j), 1) / u(l, l);
          blas::daxpy(n - l + 1, t, u.at(l, l), 1, u.at(l, j), 1);
        }
        blas::dscal(n - l + 1, -1.0, u.at(l, l), 1);
        u(l, l) = 1.0 + u(l, l);
        for (int i = 1; i <= l - 1; ++i) u(i, l) = 0.0;
      } else {
        for (int i = 1; i <= n; ++i) u(i, l) = 0.0;
        u(l, l) = 1.0;
      }
    }
  }

  // Build V from the row reflections, last to first.
  if (wantv) {
    for (int l = p; l >= 1; --l) {
      const int lp1 = l + 1;
      if (l <= nrt && e(l) != 0.0) {
        for (int j = lp1; j <= p; ++j) {
          const double t = -blas::ddot(p - l, v.at(lp1, l), 1, v.at(lp1, j), 1) / v(lp1, l);
          blas::daxpy(p - l, t, v.at(lp1, l), 1, v.at(lp1, j), 1);
        }
      }
      for (int i = 1; i <= p; ++i) v(i, l) = 0.0;
      v(l, l) = 1.0;
    }
  }

  // Diagonalise the bidiagonal matrix.  iter counts the sweeps since the
  // last singular value converged.  idle counts the deflations and splits
  // (cases 1 and 2) since the last sweep or convergence: with finite entries
  // each such pass zeroes a superdiagonal element that the next pass finds,
  // so fewer than m of them can follow one another.  A NaN can hide that
  // zero from the negligibility tests and repeat the same pass for ever;
  // such a run stops like one that exceeds the sweep limit.
  const int mm = m;
  int iter = 0;
  int idle = 0;
  while (m != 0) {
    if (iter >= maxit || idle > mm) {
      status = m;
      break;
    }

    // Find l: superdiag(l) negligible, or l = 0.
    int l = 0;
    for (l = m - 1; l >= 1; --l) {
      const double test = rounded_sum(std::fabs(s(l)), std::fabs(s(l + 1)));
      const double ztest = rounded_sum(test, std::fabs(e(l)));
      if (ztest == test) {
        e(l) = 0.0;
        break;
      }
    }

    // Choose the case:
    //   1  sigma(m) negligible: deflate it;
    //   2  sigma(l) negligible: split there;
    //   3  a QR sweep on rows and columns l+1..m;
    //   4  sigma(m) has converged.
    int kase = 0;
    if (l == m - 1) {
      kase = 4;
    } else {
      int ls = m;
      for (; ls >= l + 1; --ls) {
        double test = 0.0;
        if (ls != m) test = rounded_sum(test, std::fabs(e(ls)));
        if (ls != l + 1) test = rounded_sum(test, std::fabs(e(ls - 1)));
        const double ztest = rounded_sum(test, std::fabs(s(ls)));
        if (ztest == test) {
          s(ls) = 0.0;
          break;
        }
      }
      if (ls == l) {
        kase = 3;
      } else if (ls == m) {
        kase = 1;
      } else {
        kase = 2;
        l = ls;
      }
    }
    l = l + 1;

    switch (kase) {
      case 1: {
        // Deflate the negligible sigma(m): chase superdiag(m-1) up the column.
        double f = e(m - 1);
        e(m - 1) = 0.0;
        for (int k = m - 1; k >= l; --k) {
          double t1 = s(k);
          double cs = 0.0;
          double sn = 0.0;
          blas::drotg(&t1, &f, &cs, &sn);
          s(k) = t1;
          if (k != l) {
            f = -sn * e(k - 1);
            e(k - 1) = cs * e(k - 1);
          }
          if (wantv) blas::drot(p, v.at(1, k), 1, v.at(1, m), 1, cs, sn);
        }
        ++idle;
        break;
      }
      case 2: {
        // Split at the negligible sigma(l-1): chase superdiag(l-1) along the row.
        double f = e(l - 1);
        e(l - 1) = 0.0;
        for (int k = l; k <= m; ++k) {
          double t1 = s(k);
          double cs = 0.0;
          double sn = 0.0;
          blas::drotg(&t1, &f, &cs, &sn);
          s(k) = t1;
          f = -sn * e(k);
          e(k) = cs * e(k);
          // U has no column n + 1: for finite input this case never reaches
          // it (sigma(n + 1) = 0 is always deflated first), but a NaN could.
          if (wantu && k <= n) blas::drot(n, u.at(1, k), 1, u.at(1, l - 1), 1, cs, sn);
        }
        ++idle;
        break;
      }
      case 3: {
        // One implicitly shifted QR sweep.
        const double scale = max_abs(s(m), s(m - 1), e(m - 1), s(l), e(l));
        const double sm = s(m) / scale;
        const double smm1 = s(m - 1) / scale;
        const double emm1 = e(m - 1) / scale;
        const double sl = s(l) / scale;
        const double el = e(l) / scale;
        const double b = ((smm1 + sm) * (smm1 - sm) + emm1 * emm1) / 2.0;
        const double c = (sm * emm1) * (sm * emm1);
        double shift = 0.0;
        if (b != 0.0 || c != 0.0) {
          shift = std::sqrt(b * b + c);
          if (b < 0.0) shift = -shift;
          shift = c / (b + shift);
        }
        double f = (sl + sm) * (sl - sm) + shift;
        double g = sl * el;

        // Chase the bulge.
        for (int k = l; k <= m - 1; ++k) {
          double cs = 0.0;
          double sn = 0.0;
          blas::drotg(&f, &g, &cs, &sn);
          if (k != l) e(k - 1) = f;
          f = cs * s(k) + sn * e(k);
          e(k) = cs * e(k) - sn * s(k);
          g = sn * s(k + 1);
          s(k + 1) = cs * s(k + 1);
          if (wantv) blas::drot(p, v.at(1, k), 1, v.at(1, k + 1), 1, cs, sn);
          blas::drotg(&f, &g, &cs, &sn);
          s(k) = f;
          f = cs * e(k) + sn * s(k + 1);
          s(k + 1) = -sn * e(k) + cs * s(k + 1);
          g = sn * e(k + 1);
          e(k + 1) = cs * e(k + 1);
          if (wantu && k < n) blas::drot(n, u.at(1, k), 1, u.at(1, k + 1), 1, cs, sn);
        }
        e(m - 1) = f;
        iter = iter + 1;
        idle = 0;
        break;
      }
      default: {
        // sigma(l) has converged (l = m): make it non-negative and move it
        // into the sorted tail past every strictly larger value.
        if (s(l) < 0.0) {
          s(l) = -s(l);
          if (wantv) blas::dscal(p, -1.0, v.at(1, l), 1);
        }
        while (l != mm && s(l) < s(l + 1)) {
          std::swap(s(l), s(l + 1));
          if (wantv && l < p) blas::dswap(p, v.at(1, l), 1, v.at(1, l + 1), 1);
          if (wantu && l < n) blas::dswap(n, u.at(1, l), 1, u.at(1, l + 1), 1);
          l = l + 1;
        }
        iter = 0;
        idle = 0;
        m = m - 1;
        break;
      }
    }
  }
}

}  // namespace quarvel
