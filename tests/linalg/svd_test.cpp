#include "linalg/svd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "linalg/qr.h"
#include "support/dense.h"
#include "support/lapack.h"

namespace quarvel {
namespace {

using testing::dense;
using testing::eps;

constexpr double threshold = 30.0;
constexpr double sentinel = -999.25;
const double nan = std::numeric_limits<double>::quiet_NaN();

struct svd_out {
  std::vector<double> sigma, superdiag;
  dense u, v;  // u is rows x ncu, v is cols x cols (sentinel-filled beforehand)
  int ncu = 0;
  int status = -1;
};

int left_count(int rows, int cols, int task) {
  const int jobu = (task % 100) / 10;
  return jobu == 0 ? 0 : jobu == 1 ? rows : std::min(rows, cols);
}

// Runs svd_decompose on a copy of a with separate arrays for U and V.
svd_out run_svd(const dense& a, int task) {
  const int n = a.rows, p = a.cols;
  svd_out r;
  r.ncu = left_count(n, p, task);
  r.sigma.assign(static_cast<size_t>(std::min(n + 1, p)), sentinel);
  r.superdiag.assign(static_cast<size_t>(p), sentinel);
  r.u = dense(n, std::max(r.ncu, 1), n + 1, sentinel);
  r.v = dense(p, p, p + 2, sentinel);
  dense x = a;
  std::vector<double> work(static_cast<size_t>(n), sentinel);
  const svd_outputs out{r.sigma.data(), r.superdiag.data(), r.u.ptr(), r.u.ld, r.v.ptr(), r.v.ld};
  svd_decompose(x.ptr(), x.ld, n, p, out, work.data(), task, r.status);
  r.u.cols = r.ncu;
  return r;
}

// The same with U written over the input array (ld_u = ld_a).
svd_out run_svd_in_place(const dense& a, int task) {
  const int n = a.rows, p = a.cols;
  svd_out r;
  r.ncu = left_count(n, p, task);
  r.sigma.assign(static_cast<size_t>(std::min(n + 1, p)), sentinel);
  r.superdiag.assign(static_cast<size_t>(p), sentinel);
  r.v = dense(p, p, p + 2, sentinel);
  dense x = a;
  std::vector<double> work(static_cast<size_t>(n), sentinel);
  svd_decompose(x.ptr(), x.ld, n, p, svd_outputs{r.sigma.data(), r.superdiag.data(), x.ptr(), x.ld, r.v.ptr(), r.v.ld},
                work.data(), task, r.status);
  r.u = dense(n, r.ncu, n + 1);
  for (int j = 1; j <= r.ncu; ++j)
    for (int i = 1; i <= n; ++i) r.u(i, j) = x(i, j);
  return r;
}

// U S V' with S the ncu x cols diagonal of the singular values.
dense reconstruct(const svd_out& r, int rows, int cols) {
  dense us(rows, cols);
  for (int j = 1; j <= std::min(r.ncu, cols); ++j)
    for (int i = 1; i <= rows; ++i) us(i, j) = r.u(i, j) * r.sigma[j - 1];
  dense vt(cols, cols);
  for (int j = 1; j <= cols; ++j)
    for (int i = 1; i <= cols; ++i) vt(i, j) = r.v(j, i);
  return testing::multiply(us, vt);
}

// The properties every successful decomposition has, checked against LAPACK.
void expect_valid_svd(const dense& a, const svd_out& r) {
  const int n = a.rows, p = a.cols;
  const int m = std::min(p, n + 1);
  const int k = std::min(n, p);
  ASSERT_EQ(r.status, 0);
  for (int j = 1; j <= m; ++j) EXPECT_EQ(r.superdiag[j - 1], 0.0) << "superdiag(" << j << ")";
  for (int j = 1; j <= k; ++j) {
    EXPECT_GE(r.sigma[j - 1], 0.0);
    if (j > 1) {
      EXPECT_LE(r.sigma[j - 1], r.sigma[j - 2]) << "sigma(" << j << ")";
    }
  }
  if (n < p) {
    EXPECT_EQ(r.sigma[m - 1], 0.0) << "sigma(n + 1)";
  }

  const std::vector<double> ref = testing::lapack_singular_values(a.packed(), n, p);
  const double size = std::max(n, p);
  const double tol = threshold * size * eps * std::max(ref.front(), std::numeric_limits<double>::min());
  for (int j = 1; j <= k; ++j) EXPECT_NEAR(r.sigma[j - 1], ref[j - 1], tol) << "sigma(" << j << ")";

  const double norm_a = std::max(testing::frobenius(a), std::numeric_limits<double>::min());
  EXPECT_LT(testing::frobenius_difference(a, reconstruct(r, n, p)) / (size * norm_a * eps), threshold);
  EXPECT_LT(testing::orthogonality_ratio(r.u), threshold);
  EXPECT_LT(testing::orthogonality_ratio(r.v), threshold);
}

// ---------------------------------------------------------------------------
// Shapes and kinds of matrices, every task code.

enum class kind { random, diagonal, bidiagonal, zero, rank_deficient, upper_triangular, graded };

struct shape_case {
  const char* name;
  int rows, cols;
  kind type;
};
void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

dense make_matrix(const shape_case& c) {
  dense a = testing::random_dense(c.rows, c.cols, 101u * c.rows + c.cols, c.rows + 3);
  switch (c.type) {
    case kind::random:
      break;
    case kind::diagonal:  // signed, unsorted, with a tie
      a = dense(c.rows, c.cols, c.rows + 3);
      for (int i = 1; i <= std::min(c.rows, c.cols); ++i) a(i, i) = (i % 2 ? 1.0 : -1.0) * (1 + (i * 7) % 5);
      break;
    case kind::bidiagonal:  // positive superdiagonal: the row reflections see -1 after the sign flip of row 1
      a = dense(c.rows, c.cols, c.rows + 3);
      for (int i = 1; i <= std::min(c.rows, c.cols); ++i) {
        a(i, i) = i + 1.0;
        if (i < c.cols) a(i, i + 1) = 1.0;
      }
      break;
    case kind::zero:
      a = dense(c.rows, c.cols, c.rows + 3);
      break;
    case kind::rank_deficient:  // column 2 repeats column 1, column 3 is their sum
      for (int i = 1; i <= c.rows; ++i) {
        a(i, 2) = a(i, 1);
        if (c.cols >= 3) a(i, 3) = a(i, 1) + a(i, 2);
      }
      break;
    case kind::upper_triangular:
      for (int j = 1; j <= c.cols; ++j)
        for (int i = j + 1; i <= c.rows; ++i) a(i, j) = 0.0;
      break;
    case kind::graded:  // columns from 1e-12 to 1e12
      for (int j = 1; j <= c.cols; ++j)
        for (int i = 1; i <= c.rows; ++i) a(i, j) *= std::pow(10.0, -12.0 + 24.0 * (j - 1) / std::max(c.cols - 1, 1));
      break;
  }
  return a;
}

class SvdShapes : public ::testing::TestWithParam<shape_case> {};

TEST_P(SvdShapes, DecomposesAndAgreesWithLapack) {
  const shape_case& c = GetParam();
  const dense a = make_matrix(c);
  const svd_out full = run_svd(a, 11);  // all rows left vectors
  const svd_out thin = run_svd(a, 21);  // min(rows, cols) left vectors
  expect_valid_svd(a, full);
  expect_valid_svd(a, thin);

  // U built in the input's own storage, where that is allowed, is the same
  // bit for bit: each column of the input is read for the last time before
  // the same column of U is written.
  for (const int task : {11, 21}) {
    if (task == 11 && c.rows > c.cols) continue;
    const svd_out in_place = run_svd_in_place(a, task);
    const svd_out& separate = task == 11 ? full : thin;
    EXPECT_EQ(in_place.status, 0);
    EXPECT_EQ(in_place.sigma, separate.sigma) << "task " << task;
    EXPECT_EQ(in_place.v.data, separate.v.data) << "task " << task;
    for (int j = 1; j <= separate.ncu; ++j)
      for (int i = 1; i <= c.rows; ++i) ASSERT_EQ(in_place.u(i, j), separate.u(i, j)) << "task " << task;
  }

  // The vectors only receive the rotations: the values are the same,
  // bit for bit, whichever vectors are asked for; unrequested arrays are
  // not touched.
  for (const int task : {0, 1, 10, 20}) {
    const svd_out r = run_svd(a, task);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sigma, full.sigma) << "task " << task;
    if (task % 10 == 0) {
      for (double x : r.v.data) ASSERT_EQ(x, sentinel) << "task " << task << " wrote V";
    } else {
      EXPECT_EQ(r.v.data, full.v.data);
    }
    if (task / 10 == 0) {
      for (double x : r.u.data) ASSERT_EQ(x, sentinel) << "task " << task << " wrote U";
    } else {
      EXPECT_EQ(r.u.data, (task / 10 == 1 ? full : thin).u.data);
    }
  }
}

const shape_case shape_cases[] = {
    {"one_by_one", 1, 1, kind::random},
    {"one_row", 1, 5, kind::random},
    {"one_column", 5, 1, kind::random},
    {"two_by_two", 2, 2, kind::random},
    {"square", 7, 7, kind::random},
    {"tall", 9, 4, kind::random},
    {"wide", 4, 9, kind::random},
    {"wide_by_one", 3, 4, kind::random},
    {"wide_by_two", 3, 5, kind::random},
    {"order_15", 15, 15, kind::random},
    {"large_square", 60, 60, kind::random},
    {"large_tall", 70, 20, kind::random},
    {"diagonal", 6, 6, kind::diagonal},
    {"diagonal_tall", 7, 4, kind::diagonal},
    {"diagonal_wide", 4, 7, kind::diagonal},
    {"bidiagonal", 6, 6, kind::bidiagonal},
    {"bidiagonal_wide", 4, 6, kind::bidiagonal},
    {"zero", 5, 5, kind::zero},
    {"zero_wide", 3, 6, kind::zero},
    {"zero_tall", 6, 3, kind::zero},
    {"rank_deficient", 8, 5, kind::rank_deficient},
    {"rank_deficient_square", 6, 6, kind::rank_deficient},
    {"rank_deficient_wide", 4, 6, kind::rank_deficient},
    {"upper_triangular", 10, 10, kind::upper_triangular},
    {"graded", 8, 6, kind::graded},
};

INSTANTIATE_TEST_SUITE_P(Cases, SvdShapes, ::testing::ValuesIn(shape_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Exact results.

TEST(Svd, OneByOne) {
  for (const double x : {-2.5, 3.0, 0.0}) {
    dense a(1, 1);
    a(1, 1) = x;
    const svd_out r = run_svd(a, 21);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sigma[0], std::fabs(x));
    EXPECT_EQ(r.u(1, 1), 1.0);
    EXPECT_EQ(r.v(1, 1), x < 0 ? -1.0 : 1.0);
  }
}

// A diagonal matrix needs no sweep: U and V are signed permutations, and the
// sort moves a value only past a strictly larger one, so of the equal values
// 3 and 3 the first stays first.
TEST(Svd, DiagonalIsSortedStably) {
  dense a(3, 3);
  a(1, 1) = 1.0;
  a(2, 2) = -3.0;
  a(3, 3) = 3.0;
  const svd_out r = run_svd(a, 11);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.sigma, std::vector<double>({3.0, 3.0, 1.0}));
  const int source[] = {2, 3, 1};  // input position of each singular value
  for (int j = 1; j <= 3; ++j) {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(std::fabs(r.u(i, j)), i == source[j - 1] ? 1.0 : 0.0) << i << "," << j;
      EXPECT_EQ(std::fabs(r.v(i, j)), i == source[j - 1] ? 1.0 : 0.0) << i << "," << j;
    }
  }
  const dense usv = reconstruct(r, 3, 3);
  EXPECT_EQ(usv.packed(), a.packed());
}

TEST(Svd, ZeroMatrixGivesIdentities) {
  const dense a(4, 4);
  const svd_out r = run_svd(a, 21);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.sigma, std::vector<double>(4, 0.0));
  EXPECT_EQ(r.u.packed(), testing::identity(4).packed());
  EXPECT_EQ(r.v.packed(), testing::identity(4).packed());
}

// No rows or no columns: nothing to decompose, nothing written.
TEST(Svd, EmptyMatrixTouchesNothing) {
  for (const auto& [rows, cols] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
    std::vector<double> a(9, 1.0), sigma(4, sentinel), superdiag(4, sentinel), u(16, sentinel), v(16, sentinel);
    std::vector<double> work(4, sentinel);
    int status = -1;
    svd_decompose(a.data(), 3, rows, cols, svd_outputs{sigma.data(), superdiag.data(), u.data(), 4, v.data(), 4},
                  work.data(), 11, status);
    EXPECT_EQ(status, 0);
    for (const auto* arr : {&sigma, &superdiag, &u, &v, &work})
      for (double x : *arr) EXPECT_EQ(x, sentinel);
  }
}

// ---------------------------------------------------------------------------
// The local fit's call: the triangular factor of a weighted design in a
// 15 x 15 array, decomposed in place (u = a) with task 21.

TEST(Svd, InPlaceOnTriangularFactorUpToOrder15) {
  constexpr int ld = 15;
  for (const bool deficient : {false, true}) {
    for (int k = 1; k <= ld; ++k) {
      SCOPED_TRACE("order " + std::to_string(k) + (deficient ? ", repeated column" : ""));
      const int rows = 2 * k + 3;
      dense design = testing::random_dense(rows, k, 7u * k + (deficient ? 1 : 0));
      if (deficient && k >= 2)
        for (int i = 1; i <= rows; ++i) design(i, k) = design(i, 1);
      dense f = design;
      std::vector<double> aux(static_cast<size_t>(k)), qr_work(ld);
      int unused_pivot = 0;
      qr_decompose(qr_factors{f.ptr(), f.ld, rows, aux.data()}, k, &unused_pivot, qr_work.data(), 0);

      // R in the leading block, zeros below its diagonal, NaN everywhere else.
      dense left(ld, ld, ld, nan), right(ld, ld, ld, nan);
      dense r(k, k);
      for (int j = 1; j <= k; ++j)
        for (int i = 1; i <= k; ++i) left(i, j) = r(i, j) = i <= j ? f(i, j) : 0.0;
      std::vector<double> sigma(ld, nan), superdiag(ld, nan);
      int status = -1;
      svd_decompose(left.ptr(), ld, k, k, svd_outputs{sigma.data(), superdiag.data(), left.ptr(), ld, right.ptr(), ld},
                    qr_work.data(), 21, status);
      ASSERT_EQ(status, 0);

      svd_out out;
      out.sigma.assign(sigma.begin(), sigma.begin() + k);
      out.superdiag.assign(superdiag.begin(), superdiag.begin() + k);
      out.u = dense(k, k);
      out.v = dense(k, k);
      out.ncu = k;
      for (int j = 1; j <= k; ++j)
        for (int i = 1; i <= k; ++i) {
          out.u(i, j) = left(i, j);
          out.v(i, j) = right(i, j);
        }
      out.status = status;
      expect_valid_svd(r, out);
      // The singular values of R are those of the design itself.
      const std::vector<double> ref = testing::lapack_singular_values(design.packed(), rows, k);
      for (int j = 1; j <= k; ++j) EXPECT_NEAR(sigma[j - 1], ref[j - 1], threshold * rows * eps * ref[0]);
      // Nothing outside the order-k blocks is read into the result or written.
      for (int j = 1; j <= ld; ++j)
        for (int i = 1; i <= ld; ++i)
          if (i > k || j > k) {
            EXPECT_TRUE(std::isnan(left(i, j)) && std::isnan(right(i, j))) << i << "," << j;
          }
      for (int j = k + 1; j <= ld; ++j) EXPECT_TRUE(std::isnan(sigma[j - 1]) && std::isnan(superdiag[j - 1]));
    }
  }
}

// ---------------------------------------------------------------------------
// The sweep limit.  No finite matrix is known to need more than 30 sweeps for
// one value (the shifted iteration converges cubically in practice), so the
// status path is driven by NaN entries, which no negligibility test accepts.

struct nan_case {
  const char* name;
  int rows, cols;
  std::vector<double> values;  // column-major
  int expected_status;
};
void PrintTo(const nan_case& c, std::ostream* os) { *os << c.name; }

class SvdNotConverged : public ::testing::TestWithParam<nan_case> {};

TEST_P(SvdNotConverged, ReportsTheUnreducedOrder) {
  const nan_case& c = GetParam();
  dense a(c.rows, c.cols);
  std::copy(c.values.begin(), c.values.end(), a.data.begin());
  const svd_out r = run_svd(a, 11);  // must return at all
  EXPECT_EQ(r.status, c.expected_status);
}

const nan_case nan_cases[] = {
    // NaN spreads through the whole bidiagonal form: 30 sweeps at the full order.
    {"dense_nan", 3, 3, {1, 2, 3, 4, nan, 6, 7, 8, 10}, 3},
    {"nan_first", 4, 2, {nan, 1, 2, 3, 4, 5, 6, 7}, 2},
    // Zero columns record no reflection, so the NaN stays at the end of the
    // diagonal and hides the zero superdiagonal above it: the same split
    // would repeat for ever.
    {"nan_below_zeros", 3, 3, {0, 0, 0, 0, 0, 0, 0, 0, nan}, 3},
    // One row: sigma(1) = NaN over a zero superdiagonal, deflation repeats.
    {"one_row", 1, 3, {nan, 0, 0}, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, SvdNotConverged, ::testing::ValuesIn(nan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The sweep counter starts again for each value: an order-100 matrix takes
// well over 30 sweeps in all, yet converges.
TEST(Svd, SweepLimitIsPerValue) {
  const dense a = testing::random_dense(100, 100, 2024u);
  const svd_out r = run_svd(a, 0);
  EXPECT_EQ(r.status, 0);
  const std::vector<double> ref = testing::lapack_singular_values(a.packed(), 100, 100);
  for (int j = 1; j <= 100; ++j) EXPECT_NEAR(r.sigma[j - 1], ref[j - 1], threshold * 100 * eps * ref[0]);
}

}  // namespace
}  // namespace quarvel
