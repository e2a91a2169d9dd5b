#include "linalg/qr_streamed.h"

#include <cmath>

#include "linalg/index1.h"
#include "linalg/lane_sums.h"
#include "linalg/vector_units.h"

namespace quarvel {

namespace {

// Rows per run of a pass: the run's part of every column stays in the first
// level cache while the pass goes over the columns one after the other.  A
// multiple of 4, so that the runs keep the rotation of the partial sums.
constexpr index_t run_rows = 256;

// The range in which a squared column norm is taken as it comes.
bool within_range(double squares) {
  return squares >= 0x1p-600 && squares <= 0x1p600;  // false for NaN
}

}  // namespace

namespace {

QUARVEL_ALWAYS_INLINE int qr_decompose_streamed_body(const qr_factors& f, int cols, const double* column_factor,
                                                     double* y_p, const double* first_sums) {
  const int n = f.rows, p = cols;
  if (p < 1 || p > qr_streamed_max_cols || n <= p) return 1;
  const mat1<double> a(f.a, f.ld, p);
  const vec1<double> aux(f.aux, p);
  const vec1<double> y(y_p, n);

  // factor(c): what column c is multiplied by as the pass of the step reads
  // it; the column scaling for the first pass, 1 afterwards.
  double factor_store[qr_streamed_max_cols];
  const vec1<double> factor(factor_store, p);
  for (int c = 1; c <= p; ++c) factor(c) = column_factor[c - 1];

  // The sums of step l: sums(1) the squared norm of column l over rows
  // l..n, sums(c - l + 1) its product with column c > l, sums(p - l + 2)
  // its product with y.
  double sum_store[qr_streamed_max_cols + 1];
  const vec1<double> sums(sum_store, p + 1);
  for (int s = 1; s <= p + 1; ++s) sums(s) = first_sums[s - 1];

  double t_store[qr_streamed_max_cols];
  const vec1<double> t(t_store, p);
  for (int l = 1; l <= p; ++l) {
    // The norm of column l from its sum of squares, with the sign of its
    // diagonal element (qr_decompose's nrmxl).
    if (!within_range(sums(1))) return l;
    const double all = a(l, l) * factor(l);
    double nrmxl = std::sqrt(sums(1));
    if (all != 0.0) nrmxl = std::copysign(nrmxl, all);
    const double scale = 1.0 / nrmxl;
    // The Householder vector u: column l times `scale`, plus 1 in row l.
    const double ull = all * scale + 1.0;
    const double below = factor(l) * scale;
    // The multipliers of the reflection for the later columns and for y:
    // -(u' column) / u(l), with u' column = scale * (column l' column) +
    // column(l).
    for (int c = l + 1; c <= p; ++c) t(c) = -(scale * sums(c - l + 1) + a(l, c) * factor(c)) / ull;
    const double ty = -(scale * sums(p - l + 2) + y(l)) / ull;

    // Row l: the row of R, and y(l).
    for (int c = l + 1; c <= p; ++c) a(l, c) = a(l, c) * factor(c) + t(c) * ull;
    y(l) = y(l) + ty * ull;

    // Rows l+1..n in runs: u, the reflected later columns and y, with the
    // sums of step l + 1 over the reflected values.
    lane_sum next[qr_streamed_max_cols + 1];
    for (index_t first = l + 1; first <= n; first += run_rows) {
      const index_t len = n - first + 1 < run_rows ? n - first + 1 : run_rows;
      double* u = a.at(first, l);
      for (index_t r = 0; r < len; ++r) u[r] = u[r] * below;
      for (int c = l + 1; c <= p; ++c) {
        double* ac = a.at(first, c);
        const double fc = factor(c), tc = t(c);
        for (index_t r = 0; r < len; ++r) ac[r] = ac[r] * fc + tc * u[r];
      }
      double* yr = y.at(first);
      for (index_t r = 0; r < len; ++r) yr[r] = yr[r] + ty * u[r];
      if (l == p) continue;
      const double* next_col = a.at(first, l + 1);
      next[0].add_squares(next_col, len);
      for (int c = l + 2; c <= p; ++c) next[c - l - 1].add_products(next_col, a.at(first, c), len);
      next[p - l].add_products(next_col, yr, len);
    }

    // The leading element of u to aux; R(l, l) = -norm.
    aux(l) = ull;
    a(l, l) = -nrmxl;
    for (int c = l + 1; c <= p; ++c) factor(c) = 1.0;
    for (int s = 1; s <= p - l + 1; ++s) sums(s) = next[s - 1].total();
  }
  return 0;
}

}  // namespace

// The passes over the rows on the processor's vector units
// (linalg/vector_units.h).
QUARVEL_VECTOR_CLONES(int, qr_decompose_streamed,
                      (const qr_factors& f, int cols, const double* column_factor, double* y_p,
                       const double* first_sums),
                      (f, cols, column_factor, y_p, first_sums))

}  // namespace quarvel
