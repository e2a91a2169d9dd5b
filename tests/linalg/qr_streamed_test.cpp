// Tests of the Householder QR in one pass per reflection: the factors and
// the rotated vector against qr_decompose and qr_apply on the explicitly
// scaled matrix, the reconstruction A S = Q R with Q applied by qr_apply,
// least squares against LAPACK, and the steps at which it stops.
#include "linalg/qr_streamed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "linalg/qr.h"
#include "support/dense.h"
#include "support/lapack.h"

namespace quarvel {
namespace {

using testing::dense;
using testing::eps;

constexpr double threshold = 30.0;

struct shape_case {
  const char* name;
  int rows, cols;
};

void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

// Column factors from 1e-3 to 1e3, spread over the columns.
std::vector<double> factors_for(int cols) {
  std::vector<double> f(static_cast<size_t>(cols));
  for (int c = 0; c < cols; ++c) f[static_cast<size_t>(c)] = cols == 1 ? 0.25 : std::pow(10.0, 3.0 * (2.0 * c / (cols - 1) - 1.0));
  return f;
}

dense scaled(const dense& a, const std::vector<double>& f) {
  dense s = a;
  for (int j = 1; j <= a.cols; ++j)
    for (int i = 1; i <= a.rows; ++i) s(i, j) = a(i, j) * f[static_cast<size_t>(j - 1)];
  return s;
}

// The sums of step 1 over the columns of `s` (A S) and y, formed plainly.
std::vector<double> first_sums_of(const dense& s, const std::vector<double>& y) {
  std::vector<double> sums(static_cast<size_t>(s.cols + 1), 0.0);
  for (int i = 1; i <= s.rows; ++i) {
    sums[0] += s(i, 1) * s(i, 1);
    for (int c = 2; c <= s.cols; ++c) sums[static_cast<size_t>(c - 1)] += s(i, 1) * s(i, c);
    sums[static_cast<size_t>(s.cols)] += s(i, 1) * y[static_cast<size_t>(i - 1)];
  }
  return sums;
}

double max_abs(const dense& a) {
  double m = 0.0;
  for (int j = 1; j <= a.cols; ++j)
    for (int i = 1; i <= a.rows; ++i) m = std::max(m, std::fabs(a(i, j)));
  return m;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double e : v) m = std::max(m, std::fabs(e));
  return m;
}

class QrStreamedShapes : public ::testing::TestWithParam<shape_case> {};

TEST_P(QrStreamedShapes, AgreesWithDecomposeAndApplyAndReconstructs) {
  const shape_case& c = GetParam();
  const int n = c.rows, p = c.cols;
  const dense a = testing::random_dense(n, p, static_cast<unsigned>(17 * n + p));
  const std::vector<double> y = testing::random_vector(n, static_cast<unsigned>(5 * n + p));
  const std::vector<double> f = factors_for(p);
  const dense as = scaled(a, f);

  // The reference: qr_decompose and qr_apply on A S.
  dense ref = as;
  std::vector<double> ref_aux(static_cast<size_t>(p)), ref_y = y;
  int pivot_unused = 0;
  qr_decompose(qr_factors{ref.ptr(), ref.ld, n, ref_aux.data()}, p, &pivot_unused, nullptr, 0);
  int status = 0;
  qr_outputs rotated;
  rotated.qt_y = ref_y.data();
  qr_apply(qr_factors{ref.ptr(), ref.ld, n, ref_aux.data()}, p, ref_y.data(), rotated, qr_task_qt_y, status);

  // The streamed factors of A with the factors S.
  dense got = a;
  std::vector<double> aux(static_cast<size_t>(p)), got_y = y;
  const std::vector<double> sums = first_sums_of(as, y);
  ASSERT_EQ(qr_decompose_streamed(qr_factors{got.ptr(), got.ld, n, aux.data()}, p, f.data(), got_y.data(), sums.data()),
            0);

  // Element by element: R relative to |A S|, the Householder vectors (of
  // unit size) and aux absolutely, Q'y relative to |y|.
  const double tol = threshold * n * eps;
  const double size = max_abs(as);
  for (int j = 1; j <= p; ++j) {
    for (int i = 1; i <= j; ++i) EXPECT_NEAR(got(i, j), ref(i, j), tol * size) << "R(" << i << ", " << j << ")";
    for (int i = j + 1; i <= n; ++i) EXPECT_NEAR(got(i, j), ref(i, j), tol) << "u(" << i << ") of step " << j;
    EXPECT_NEAR(aux[static_cast<size_t>(j - 1)], ref_aux[static_cast<size_t>(j - 1)], tol) << "aux " << j;
  }
  for (int i = 1; i <= n; ++i)
    EXPECT_NEAR(got_y[static_cast<size_t>(i - 1)], ref_y[static_cast<size_t>(i - 1)], tol * max_abs(y)) << "Q'y " << i;

  // A S = Q R, with Q applied to each column of R by qr_apply on the
  // streamed factors; and Q (Q'y) = y.
  double worst = 0.0;
  for (int j = 1; j <= p; ++j) {
    std::vector<double> col(static_cast<size_t>(n), 0.0);
    for (int i = 1; i <= j; ++i) col[static_cast<size_t>(i - 1)] = got(i, j);
    qr_outputs back;
    back.q_y = col.data();
    qr_apply(qr_factors{got.ptr(), got.ld, n, aux.data()}, p, col.data(), back, qr_task_q_y, status);
    for (int i = 1; i <= n; ++i) worst = std::max(worst, std::fabs(col[static_cast<size_t>(i - 1)] - as(i, j)));
  }
  EXPECT_LT(worst / (n * size * eps), threshold);
  std::vector<double> restored = got_y;
  qr_outputs back;
  back.q_y = restored.data();
  qr_apply(qr_factors{got.ptr(), got.ld, n, aux.data()}, p, restored.data(), back, qr_task_q_y, status);
  for (int i = 1; i <= n; ++i)
    EXPECT_NEAR(restored[static_cast<size_t>(i - 1)], y[static_cast<size_t>(i - 1)], tol * max_abs(y));

  // Least squares from R and Q'y against LAPACK on A S.
  std::vector<double> coef(got_y.begin(), got_y.begin() + p);
  for (int j = p; j >= 1; --j) {
    coef[static_cast<size_t>(j - 1)] /= got(j, j);
    for (int i = 1; i < j; ++i) coef[static_cast<size_t>(i - 1)] -= coef[static_cast<size_t>(j - 1)] * got(i, j);
  }
  // Two backward-stable solutions of a least-squares problem with a
  // residual differ by up to the square of its condition number times the
  // rounding; the random 16 x 15 case reaches 1.2e-10 relative against
  // OpenBLAS's LAPACK.
  const std::vector<double> beta = testing::lapack_least_squares(as.packed(), n, p, y);
  for (int j = 1; j <= p; ++j)
    EXPECT_NEAR(coef[static_cast<size_t>(j - 1)], beta[static_cast<size_t>(j - 1)],
                1e-9 * std::fabs(beta[static_cast<size_t>(j - 1)]) + 1e-12)
        << "coefficient " << j;
}

// Row counts across the runs of the passes (256 rows) and their rotation of
// four partial sums: one row more than columns, a partial run, runs with a
// remainder, and the largest number of columns.
const shape_case shape_cases[] = {
    {"rows2_cols1", 2, 1},       {"rows3_cols2", 3, 2},      {"rows4_cols3", 4, 3},
    {"rows300_cols2", 300, 2},   {"rows1027_cols3", 1027, 3}, {"rows600_cols5", 600, 5},
    {"rows513_cols9", 513, 9},   {"rows257_cols15", 257, 15}, {"rows16_cols15", 16, 15},
    {"rows1024_cols1", 1024, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, QrStreamedShapes, ::testing::ValuesIn(shape_cases),
                         [](const ::testing::TestParamInfo<shape_case>& info) { return std::string(info.param.name); });

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A first column that is zero, holds a NaN, or has sums out of range stops
// the reduction at step 1 with nothing written; too few rows as well.
TEST(QrStreamed, StopsAtTheFirstStepWithNothingWritten) {
  const int n = 40, p = 3;
  const std::vector<double> f = {1.0, 2.0, 0.5};
  struct stop_case {
    const char* name;
    int rows;
    double first_column;  // every entry of column 1; NaN: one entry NaN
    double first_sum;     // < 0: formed from the data
  };
  const stop_case cases[] = {
      {"zero column", n, 0.0, -1.0},
      {"not a number", n, std::numeric_limits<double>::quiet_NaN(), -1.0},
      {"squared norm above the range", n, 1.0, 0x1p700},
      {"squared norm below the range", n, 1.0, 0x1p-700},
      {"no more rows than columns", p, 1.0, -1.0},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    dense a = testing::random_dense(n, p, 3);
    for (int i = 1; i <= n; ++i) a(i, 1) = std::isnan(c.first_column) ? 1.0 : c.first_column;
    if (std::isnan(c.first_column)) a(7, 1) = c.first_column;
    const std::vector<double> y = testing::random_vector(n, 4);
    std::vector<double> sums = first_sums_of(scaled(a, f), y);
    if (c.first_sum >= 0.0) sums[0] = c.first_sum;
    const std::vector<double> a_before = a.data;
    std::vector<double> aux(static_cast<size_t>(p), -7.0), got_y = y;
    EXPECT_EQ(qr_decompose_streamed(qr_factors{a.ptr(), a.ld, c.rows, aux.data()}, p, f.data(), got_y.data(),
                                    sums.data()),
              1);
    EXPECT_TRUE(same_bits(a.data, a_before));
    EXPECT_TRUE(same_bits(got_y, y));
    EXPECT_EQ(aux, std::vector<double>(static_cast<size_t>(p), -7.0));
  }
}

// Column 2 lying in the span of column 1 (both only in row 1): after the
// first reflection nothing of column 2 remains below row 1, and the
// reduction stops at step 2 with step 1 as qr_decompose makes it.
TEST(QrStreamed, StopsWhereAColumnVanishesAfterTheEarlierSteps) {
  const int n = 12, p = 3;
  dense a = testing::random_dense(n, p, 9);
  for (int i = 2; i <= n; ++i) a(i, 1) = a(i, 2) = 0.0;
  a(1, 1) = 3.0;
  a(1, 2) = -1.5;
  const std::vector<double> f(static_cast<size_t>(p), 1.0);
  const std::vector<double> y = testing::random_vector(n, 10);

  dense ref = a;
  std::vector<double> ref_aux(static_cast<size_t>(p)), ref_y = y;
  int pivot_unused = 0, status = 0;
  qr_decompose(qr_factors{ref.ptr(), ref.ld, n, ref_aux.data()}, p, &pivot_unused, nullptr, 0);
  EXPECT_EQ(ref_aux[1], 0.0);  // qr_decompose records no reflection at step 2
  qr_outputs rotated;
  rotated.qt_y = ref_y.data();
  qr_apply(qr_factors{ref.ptr(), ref.ld, n, ref_aux.data()}, 1, ref_y.data(), rotated, qr_task_qt_y, status);
  // Column 3 after the first reflection alone.
  std::vector<double> third(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) third[static_cast<size_t>(i - 1)] = a(i, 3);
  rotated.qt_y = third.data();
  qr_apply(qr_factors{ref.ptr(), ref.ld, n, ref_aux.data()}, 1, third.data(), rotated, qr_task_qt_y, status);

  std::vector<double> aux(static_cast<size_t>(p), -7.0), got_y = y;
  const std::vector<double> sums = first_sums_of(a, y);
  EXPECT_EQ(qr_decompose_streamed(qr_factors{a.ptr(), a.ld, n, aux.data()}, p, f.data(), got_y.data(), sums.data()),
            2);
  EXPECT_EQ(aux[0], 2.0);
  EXPECT_EQ(a(1, 1), -3.0);
  for (int j = 1; j <= p; ++j) EXPECT_NEAR(a(1, j), ref(1, j), 1e-15) << "row 1, column " << j;
  for (int i = 2; i <= n; ++i) {
    EXPECT_EQ(a(i, 2), 0.0);
    EXPECT_NEAR(a(i, 3), third[static_cast<size_t>(i - 1)], 1e-15) << "row " << i;
  }
  for (int i = 1; i <= n; ++i) EXPECT_NEAR(got_y[static_cast<size_t>(i - 1)], ref_y[static_cast<size_t>(i - 1)], 1e-15);
  EXPECT_EQ(aux[1], -7.0);
}

}  // namespace
}  // namespace quarvel
