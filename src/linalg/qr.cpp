// Householder QR decomposition with optional column pivoting, and the solver
// that applies its factors, with the arithmetic of the LINPACK DQRDC / DQRSL
// algorithms.
#include "linalg/qr.h"

#include <algorithm>
#include <cmath>

#include "linalg/blas.h"
#include "linalg/index1.h"

namespace quarvel {

namespace {

// Reflection j of the factored matrix x, applied to z(j..rows):
// t = -(u . z) / u(j), z += t u, where u is column j of x from the diagonal
// down with aux(j) as its leading element.  The diagonal element of x is
// swapped for aux(j) during the call and put back afterwards.
void apply_reflection(const mat1<double>& x, int rows, int j, double auxj, const vec1<double>& z) {
  const int len = rows - j + 1;
  const double temp = x(j, j);
  x(j, j) = auxj;
  const double t = -blas::ddot(len, x.at(j, j), 1, z.at(j), 1) / x(j, j);
  blas::daxpy(len, t, x.at(j, j), 1, z.at(j), 1);
  x(j, j) = temp;
}

}  // namespace

// Column l of the factored matrix below the diagonal and aux(l) hold the
// Householder vector of step l.  Pivoting brings the free columns forward by
// decreasing remaining norm, with the norms kept in aux and work.
void qr_decompose(const qr_factors& f, int cols, int* pivot_p, double* work_p, int mode) {
  double* const a_p = f.a;
  double* const aux_p = f.aux;
  const int ld = f.ld, rows = f.rows;
  const int n = rows;
  const int p = cols;
  const mat1<double> a(a_p, ld, std::max(p, 0));
  const vec1<double> aux(aux_p, std::max(p, 0));
  // pivot and work are only addressed when pivoting is asked for.
  const vec1<int> pivot(pivot_p, mode != 0 ? std::max(p, 0) : 0);
  const vec1<double> work(work_p, mode != 0 ? std::max(p, 0) : 0);

  // The free columns are pl..pu; none without pivoting.
  int pl = 1;
  int pu = 0;
  if (mode != 0) {
    // Move the initial columns to the front.
    for (int j = 1; j <= p; ++j) {
      const bool initial = pivot(j) > 0;
      const bool final_column = pivot(j) < 0;
      pivot(j) = final_column ? -j : j;
      if (initial) {
        if (j != pl) blas::dswap(n, a.at(1, pl), 1, a.at(1, j), 1);
        pivot(j) = pivot(pl);
        pivot(pl) = j;
        ++pl;
      }
    }
    // Move the final columns to the back.
    pu = p;
    for (int j = p; j >= 1; --j) {
      if (pivot(j) < 0) {
        pivot(j) = -pivot(j);
        if (j != pu) {
          blas::dswap(n, a.at(1, pu), 1, a.at(1, j), 1);
          std::swap(pivot(pu), pivot(j));
        }
        --pu;
      }
    }
  }

  // Norms of the free columns.
  for (int j = pl; j <= pu; ++j) {
    aux(j) = blas::dnrm2(n, a.at(1, j), 1);
    work(j) = aux(j);
  }

  // Householder reduction.
  const int lup = std::min(n, p);
  for (int l = 1; l <= lup; ++l) {
    // Bring the free column of largest remaining norm into position l.
    if (pl <= l && l < pu) {
      double maxnrm = 0.0;
      int maxj = l;
      for (int j = l; j <= pu; ++j) {
        if (aux(j) > maxnrm) {
          maxnrm = aux(j);
          maxj = j;
        }
      }
      if (maxj != l) {
        blas::dswap(n, a.at(1, l), 1, a.at(1, maxj), 1);
        aux(maxj) = aux(l);
        work(maxj) = work(l);
        std::swap(pivot(maxj), pivot(l));
      }
    }
    aux(l) = 0.0;
    if (l == n) continue;  // the last row needs no reflection

    // Reflection for column l.
    double nrmxl = blas::dnrm2(n - l + 1, a.at(l, l), 1);
    if (nrmxl == 0.0) continue;
    if (a(l, l) != 0.0) nrmxl = std::copysign(nrmxl, a(l, l));
    blas::dscal(n - l + 1, 1.0 / nrmxl, a.at(l, l), 1);
    a(l, l) = 1.0 + a(l, l);

    // Apply it to the remaining columns, downdating the free column norms.
    for (int j = l + 1; j <= p; ++j) {
      double t = -blas::ddot(n - l + 1, a.at(l, l), 1, a.at(l, j), 1) / a(l, l);
      blas::daxpy(n - l + 1, t, a.at(l, l), 1, a.at(l, j), 1);
      if (j < pl || j > pu || aux(j) == 0.0) continue;
      const double ratio = std::fabs(a(l, j)) / aux(j);
      double tt = 1.0 - ratio * ratio;
      tt = std::max(tt, 0.0);
      t = tt;
      const double growth = aux(j) / work(j);
      tt = 1.0 + 0.05 * tt * (growth * growth);
      if (tt != 1.0) {
        aux(j) = aux(j) * std::sqrt(t);
      } else {
        // The downdated norm has lost its accuracy: recompute it.
        aux(j) = blas::dnrm2(n - l, a.at(l + 1, j), 1);
        work(j) = aux(j);
      }
    }

    // Save the leading element of the Householder vector; R(l, l) = -norm.
    aux(l) = a(l, l);
    a(l, l) = -nrmxl;
  }
}

// The reflections are applied one column at a time, with the diagonal of the
// factored matrix swapped for aux while a reflection works.
void qr_apply(const qr_factors& f, int k, const double* y_p, const qr_outputs& out, int task, int& status) {
  double* const a_p = f.a;
  const double* const aux_p = f.aux;
  const int ld = f.ld, rows = f.rows;
  double* const q_y_p = out.q_y;
  double* const qt_y_p = out.qt_y;
  double* const coef_p = out.coef;
  double* const resid_p = out.resid;
  double* const model_values_p = out.model_values;
  status = 0;
  if (rows < 1 || k < 1) return;
  const int n = rows;
  const mat1<double> x(a_p, ld, k);
  const vec1<const double> aux(aux_p, k);
  const vec1<const double> y(y_p, n);
  const vec1<double> qy(q_y_p, n);
  const vec1<double> qty(qt_y_p, n);
  const vec1<double> b(coef_p, k);
  const vec1<double> rsd(resid_p, n);
  const vec1<double> xb(model_values_p, n);

  const bool cqy = task / 10000 != 0;
  const bool cqty = task % 10000 != 0;
  const bool cb = (task % 1000) / 100 != 0;
  const bool cr = (task % 100) / 10 != 0;
  const bool cxb = task % 10 != 0;
  const int ju = std::min(k, n - 1);

  // One row: Q = I.
  if (ju == 0) {
    if (cqy) qy(1) = y(1);
    if (cqty) qty(1) = y(1);
    if (cxb) xb(1) = y(1);
    if (cb) {
      if (x(1, 1) != 0.0) {
        b(1) = y(1) / x(1, 1);
      } else {
        status = 1;
      }
    }
    if (cr) rsd(1) = 0.0;
    return;
  }

  // Copying y onto itself would change nothing: skip it when they share storage.
  if (cqy && q_y_p != y_p) blas::dcopy(n, y.at(1), 1, qy.at(1), 1);
  if (cqty && qt_y_p != y_p) blas::dcopy(n, y.at(1), 1, qty.at(1), 1);

  // Q y = H_1 ... H_ju y.
  if (cqy) {
    for (int j = ju; j >= 1; --j) {
      if (aux(j) != 0.0) apply_reflection(x, n, j, aux(j), qy);
    }
  }
  // Q' y = H_ju ... H_1 y.
  if (cqty) {
    for (int j = 1; j <= ju; ++j) {
      if (aux(j) != 0.0) apply_reflection(x, n, j, aux(j), qty);
    }
  }

  // Split Q' y into its parts in and out of the range of A_k.
  if (cb) blas::dcopy(k, qty.at(1), 1, b.at(1), 1);
  if (cxb) blas::dcopy(k, qty.at(1), 1, xb.at(1), 1);
  if (cr && k < n) blas::dcopy(n - k, qty.at(k + 1), 1, rsd.at(k + 1), 1);
  if (cxb) {
    for (int i = k + 1; i <= n; ++i) xb(i) = 0.0;
  }
  if (cr) {
    for (int i = 1; i <= k; ++i) rsd(i) = 0.0;
  }

  // Back substitution R coef = (Q' y)(1..k).
  if (cb) {
    for (int j = k; j >= 1; --j) {
      if (x(j, j) == 0.0) {
        status = j;
        break;
      }
      b(j) = b(j) / x(j, j);
      if (j > 1) blas::daxpy(j - 1, -b(j), x.at(1, j), 1, b.at(1), 1);
    }
  }

  // Rotate the residuals and fitted values back: multiply by Q.
  if (cr || cxb) {
    for (int j = ju; j >= 1; --j) {
      if (aux(j) == 0.0) continue;
      if (cr) apply_reflection(x, n, j, aux(j), rsd);
      if (cxb) apply_reflection(x, n, j, aux(j), xb);
    }
  }
}

}  // namespace quarvel
