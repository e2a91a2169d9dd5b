#include "linalg/qr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/dense.h"
#include "support/lapack.h"

namespace quarvel {
namespace {

using testing::dense;
using testing::eps;

constexpr double threshold = 30.0;
constexpr double sentinel = 12345.678;

// The factored form of one qr_decompose call.
struct factors {
  dense a;  // R and the Householder vectors
  std::vector<double> aux;
  std::vector<int> pivot;  // identity without pivoting
};

factors decompose(const dense& input, int mode, std::vector<int> pivot_in = {}) {
  factors f{input, std::vector<double>(static_cast<size_t>(std::max(input.cols, 1)), sentinel), {}};
  f.pivot = pivot_in.empty() ? std::vector<int>(static_cast<size_t>(input.cols), 0) : pivot_in;
  std::vector<double> work(static_cast<size_t>(std::max(input.cols, 1)));
  int scratch = 0;
  qr_decompose(qr_factors{f.a.ptr(), f.a.ld, f.a.rows, f.aux.data()}, f.a.cols, mode != 0 ? f.pivot.data() : &scratch,
               work.data(), mode);
  if (mode == 0) std::iota(f.pivot.begin(), f.pivot.end(), 1);
  return f;
}

// Q = H_1 ... H_steps formed densely from the stored vectors,
// H_l = I - u u' / u(l); independent of qr_apply.  All steps by default.
dense explicit_q(const factors& f, int steps = -1) {
  const int n = f.a.rows;
  dense q = testing::identity(n);
  for (int l = steps < 0 ? std::min(n, f.a.cols) : steps; l >= 1; --l) {
    if (f.aux[l - 1] == 0.0) continue;
    std::vector<double> u(static_cast<size_t>(n + 1), 0.0);
    u[l] = f.aux[l - 1];
    for (int i = l + 1; i <= n; ++i) u[i] = f.a(i, l);
    for (int j = 1; j <= n; ++j) {  // q = H_l q
      double t = 0.0;
      for (int i = l; i <= n; ++i) t += u[i] * q(i, j);
      t /= u[l];
      for (int i = l; i <= n; ++i) q(i, j) -= t * u[i];
    }
  }
  return q;
}

dense upper_r(const factors& f) {
  dense r(f.a.rows, f.a.cols);
  for (int j = 1; j <= f.a.cols; ++j)
    for (int i = 1; i <= std::min(j, f.a.rows); ++i) r(i, j) = f.a(i, j);
  return r;
}

// A P: column j is input column pivot(j).
dense permuted(const dense& a, const std::vector<int>& pivot, int cols) {
  dense ap(a.rows, cols);
  for (int j = 1; j <= cols; ++j)
    for (int i = 1; i <= a.rows; ++i) ap(i, j) = a(i, pivot[j - 1]);
  return ap;
}

// |A P - Q R| / (max(rows, cols) |A| eps), the LAPACK reconstruction ratio.
double reconstruction_ratio(const dense& a, const factors& f) {
  const dense qr = testing::multiply(explicit_q(f), upper_r(f));
  const double norm_a = std::max(testing::frobenius(a), 1e-300);
  return testing::frobenius_difference(permuted(a, f.pivot, a.cols), qr) /
         (std::max({a.rows, a.cols, 1}) * norm_a * eps);
}

void expect_permutation(const std::vector<int>& pivot) {
  std::vector<int> sorted = pivot;
  std::sort(sorted.begin(), sorted.end());
  for (size_t j = 0; j < sorted.size(); ++j) EXPECT_EQ(sorted[j], static_cast<int>(j) + 1);
}

// ---------------------------------------------------------------------------
// Decomposition of random, rank-deficient and badly scaled matrices.

enum class kind { random, rank_deficient, graded };

struct shape_case {
  const char* name;
  int rows, cols, ld, mode;
  kind type;
};
void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

dense make_matrix(const shape_case& c, unsigned seed) {
  dense a = testing::random_dense(c.rows, c.cols, seed, c.ld);
  if (c.type == kind::rank_deficient && c.cols >= 3) {
    for (int i = 1; i <= c.rows; ++i) {
      a(i, 3) = a(i, 1);  // a repeated column
      a(i, 2) = 0.0;      // and a zero one
    }
  } else if (c.type == kind::graded) {
    for (int j = 1; j <= c.cols; ++j)
      for (int i = 1; i <= c.rows; ++i) a(i, j) *= std::pow(10.0, 4 * (j - c.cols / 2));
  }
  return a;
}

class QrDecomposeShapes : public ::testing::TestWithParam<shape_case> {};

TEST_P(QrDecomposeShapes, ReconstructsWithOrthogonalQ) {
  const shape_case& c = GetParam();
  const dense a = make_matrix(c, 17u * c.rows + c.cols);
  const factors f = decompose(a, c.mode);
  const int r = std::min(c.rows, c.cols);

  EXPECT_LT(reconstruction_ratio(a, f), threshold);
  EXPECT_LT(testing::orthogonality_ratio(explicit_q(f)), threshold);
  expect_permutation(f.pivot);

  // Leading elements of the reflections lie in [1, 2]; the last row gets none.
  for (int l = 1; l <= r; ++l) {
    const double u = f.aux[l - 1];
    EXPECT_TRUE(u == 0.0 || (u >= 1.0 && u <= 2.0)) << "aux(" << l << ") = " << u;
  }
  if (c.rows <= c.cols) {
    EXPECT_EQ(f.aux[c.rows - 1], 0.0);
  }
  // The part of the array below the rows is not touched.
  for (int j = 1; j <= c.cols; ++j)
    for (int i = c.rows + 1; i <= c.ld; ++i) EXPECT_EQ(f.a(i, j), a(i, j));

  if (c.mode != 0) {
    // Pivoting by remaining norm: |R(l, l)| is non-increasing (up to rounding).
    const double slack = threshold * std::max(c.rows, c.cols) * eps * testing::frobenius(a);
    for (int l = 1; l < r; ++l) EXPECT_LE(std::fabs(f.a(l + 1, l + 1)), std::fabs(f.a(l, l)) + slack) << l;
    if (c.type == kind::random) {
      // Same greedy choice as LAPACK's pivoted QR, and the same |R(l, l)|.
      const auto ref = testing::lapack_pivoted_qr(a.packed(), c.rows, c.cols);
      for (int l = 1; l <= r; ++l) {
        EXPECT_EQ(f.pivot[l - 1], ref.pivot[l - 1]) << "position " << l;
        EXPECT_NEAR(std::fabs(f.a(l, l)), ref.abs_diagonal[l - 1], slack) << "position " << l;
      }
    }
    if (c.type == kind::rank_deficient) {
      EXPECT_EQ(f.pivot[c.cols - 1], 2) << "the zero column goes last";
      EXPECT_LE(std::fabs(f.a(r, r)), slack);
    }
  }
}

const shape_case shape_cases[] = {
    {"one_by_one", 1, 1, 1, 0, kind::random},
    {"one_row", 1, 4, 3, 0, kind::random},
    {"one_column", 6, 1, 6, 0, kind::random},
    {"tall", 30, 7, 32, 0, kind::random},
    {"square", 9, 9, 9, 0, kind::random},
    {"wide", 4, 9, 5, 0, kind::random},
    {"many_rows", 200, 10, 200, 0, kind::random},
    {"tall_pivoted", 30, 7, 30, 1, kind::random},
    {"square_pivoted", 9, 9, 11, 1, kind::random},
    {"wide_pivoted", 4, 9, 4, 1, kind::random},
    {"rank_deficient", 12, 5, 12, 0, kind::rank_deficient},
    {"rank_deficient_pivoted", 12, 5, 12, 1, kind::rank_deficient},
    {"graded", 10, 6, 10, 0, kind::graded},
    {"graded_pivoted", 10, 6, 10, 1, kind::graded},
};

INSTANTIATE_TEST_SUITE_P(Cases, QrDecomposeShapes, ::testing::ValuesIn(shape_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The sign convention and the steps that record no reflection.

struct step_case {
  const char* name;
  int rows;
  std::vector<double> values;  // column-major, 2 columns
  double aux1;                 // expected aux(1)
  double r11;                  // expected R(1, 1)
  double r12;                  // expected R(1, 2)
};
void PrintTo(const step_case& c, std::ostream* os) { *os << c.name; }

class QrFirstStep : public ::testing::TestWithParam<step_case> {};

TEST_P(QrFirstStep, SignAndReflection) {
  const step_case& c = GetParam();
  dense a(c.rows, 2);
  std::copy(c.values.begin(), c.values.end(), a.data.begin());
  const factors f = decompose(a, 0);
  EXPECT_EQ(f.aux[0], c.aux1);
  EXPECT_EQ(f.a(1, 1), c.r11);
  EXPECT_NEAR(f.a(1, 2), c.r12, 4 * eps * std::fabs(c.r12));
  if (c.aux1 == 0.0) {  // no reflection: column 1 is left as it was
    for (int i = 1; i <= c.rows; ++i) EXPECT_EQ(f.a(i, 1), a(i, 1));
  }
  EXPECT_LT(reconstruction_ratio(a, f), threshold);
}

const step_case step_cases[] = {
    // A column already reduced: the reflection u = 2 e_1 maps d to -d and flips row 1.
    {"reduced_positive", 3, {3, 0, 0, 2, 5, -1}, 2.0, -3.0, -2.0},
    {"reduced_negative", 3, {-3, 0, 0, 2, 5, -1}, 2.0, 3.0, -2.0},
    // A zero diagonal element counts as positive: R(1, 1) = -norm, R(1, 2) = -(a1 . a2) / 5.
    {"zero_diagonal", 3, {0, 3, 4, 2, 5, -1}, 1.0, -5.0, -11.0 / 5.0},
    // A zero column records no reflection; the next column is not transformed at that step.
    {"zero_column", 3, {0, 0, 0, 2, 5, -1}, 0.0, 0.0, 2.0},
    // One row: nothing to reduce.
    {"one_row", 1, {-7, 2}, 0.0, -7.0, 2.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, QrFirstStep, ::testing::ValuesIn(step_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Pivoting control: initial, final and free columns.

struct pivot_case {
  const char* name;
  std::vector<int> pivot_in;
  std::vector<double> norms;  // column j is norms[j] * e_j (orthogonal columns)
  std::vector<int> expected;
};
void PrintTo(const pivot_case& c, std::ostream* os) { *os << c.name; }

class QrPivoting : public ::testing::TestWithParam<pivot_case> {};

TEST_P(QrPivoting, OrdersColumns) {
  const pivot_case& c = GetParam();
  const int p = static_cast<int>(c.norms.size());
  // Orthogonal columns: the remaining norms are the original ones at every step.
  dense a(p + 1, p);
  for (int j = 1; j <= p; ++j) a(j, j) = c.norms[j - 1];
  const factors f = decompose(a, 1, c.pivot_in);
  EXPECT_EQ(f.pivot, c.expected);
  EXPECT_LT(reconstruction_ratio(a, f), threshold);
}

const pivot_case pivot_cases[] = {
    // Column 2 initial, column 3 final, column 1 free, whatever the norms.
    {"initial_free_final", {0, 1, -1}, {2, 1, 5}, {2, 1, 3}},
    {"all_free", {0, 0, 0, 0}, {1, 4, 2, 3}, {2, 4, 3, 1}},
    // The first of equal remaining norms wins.
    {"ties_keep_order", {0, 0, 0}, {2, 2, 2}, {1, 2, 3}},
    {"first_of_equal_maxima", {0, 0, 0}, {1, 3, 3}, {2, 3, 1}},
    // Initial columns keep their order in front, final ones go to the back.
    {"mixed", {-1, 0, 1, 0, 1}, {9, 1, 0.5, 2, 0.25}, {3, 5, 4, 2, 1}},
    {"all_fixed", {1, -1, 1}, {1, 5, 2}, {1, 3, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, QrPivoting, ::testing::ValuesIn(pivot_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// qr_apply against LAPACK's least-squares solve on the same columns.

struct apply_case {
  const char* name;
  int rows, cols, k, ld, mode;
};
void PrintTo(const apply_case& c, std::ostream* os) { *os << c.name; }

struct apply_outputs {
  std::vector<double> qy, qty, coef, resid, xb;
  int status = -1;
};

apply_outputs apply(factors& f, int k, const std::vector<double>& y, int task) {
  const size_t n = static_cast<size_t>(f.a.rows);
  apply_outputs o{std::vector<double>(n, sentinel), std::vector<double>(n, sentinel),
                  std::vector<double>(static_cast<size_t>(k), sentinel), std::vector<double>(n, sentinel),
                  std::vector<double>(n, sentinel)};
  qr_apply(qr_factors{f.a.ptr(), f.a.ld, f.a.rows, f.aux.data()}, k, y.data(),
           qr_outputs{o.qy.data(), o.qty.data(), o.coef.data(), o.resid.data(), o.xb.data()}, task, o.status);
  return o;
}

class QrApplyLeastSquares : public ::testing::TestWithParam<apply_case> {};

TEST_P(QrApplyLeastSquares, MatchesLapack) {
  const apply_case& c = GetParam();
  const dense a = testing::random_dense(c.rows, c.cols, 31u * c.rows + c.k, c.ld);
  const std::vector<double> y = testing::random_vector(c.rows, 7u + c.rows);
  factors f = decompose(a, c.mode);
  const dense factored = f.a;
  const apply_outputs o = apply(f, c.k, y, 11111);

  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(f.a.data, factored.data) << "the factored matrix must be restored exactly";

  // References: A_k = first k pivoted columns, LAPACK solution, dense Q.
  const dense ak = permuted(a, f.pivot, c.k);
  const std::vector<double> coef_ref = testing::lapack_least_squares(ak.packed(), c.rows, c.k, y);
  const std::vector<double> xb_ref = testing::multiply(ak, coef_ref);
  std::vector<double> resid_ref(y.size());
  for (size_t i = 0; i < y.size(); ++i) resid_ref[i] = y[i] - xb_ref[i];
  const dense q = explicit_q(f, std::min(c.k, c.rows - 1));
  const std::vector<double> sv = testing::lapack_singular_values(ak.packed(), c.rows, c.k);
  const double kappa = sv.front() / sv.back();

  const double scale = threshold * c.rows * eps * testing::norm2(y);
  EXPECT_LE(testing::difference2(o.qy, testing::multiply(q, y)), scale);
  EXPECT_LE(testing::difference2(o.qty, testing::multiply(q, y, true)), scale);
  EXPECT_LE(testing::difference2(o.xb, xb_ref), scale * kappa);
  EXPECT_LE(testing::difference2(o.resid, resid_ref), scale * kappa);
  EXPECT_LE(testing::difference2(o.coef, coef_ref),
            threshold * c.rows * eps * kappa * kappa * (testing::norm2(coef_ref) + testing::norm2(y) / sv.back()));
  // The residual is orthogonal to the columns and completes the fit.
  const std::vector<double> at_r = testing::multiply(ak, o.resid, true);
  EXPECT_LE(testing::norm2(at_r), scale * testing::frobenius(ak));
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(o.resid[i] + o.xb[i], y[i], scale);
}

const apply_case apply_cases[] = {
    {"square", 5, 5, 5, 5, 0},
    {"tall", 12, 4, 4, 12, 0},
    {"leading_columns", 10, 6, 3, 13, 0},
    {"two_rows", 2, 1, 1, 2, 0},
    {"many_rows", 150, 10, 10, 150, 0},
    {"pivoted", 12, 5, 5, 12, 1},
    {"pivoted_leading", 15, 6, 4, 16, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, QrApplyLeastSquares, ::testing::ValuesIn(apply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The task code: each output is computed exactly when asked for.

struct task_case {
  int task;
  bool qy, qty, coef, resid, xb;
};
void PrintTo(const task_case& c, std::ostream* os) { *os << "task " << c.task; }

class QrApplyTask : public ::testing::TestWithParam<task_case> {};

TEST_P(QrApplyTask, WritesExactlyTheRequestedOutputs) {
  const task_case& c = GetParam();
  const dense a = testing::random_dense(8, 3, 5u);
  const std::vector<double> y = testing::random_vector(8, 6u);
  factors f = decompose(a, 0);
  const apply_outputs all = apply(f, 3, y, 11111);
  const apply_outputs o = apply(f, 3, y, c.task);
  const auto check = [](bool wanted, const std::vector<double>& got, const std::vector<double>& full,
                        const char* what) {
    for (size_t i = 0; i < got.size(); ++i) {
      if (wanted) {
        EXPECT_EQ(got[i], full[i]) << what << " element " << i + 1;  // same arithmetic as the full task
      } else {
        EXPECT_EQ(got[i], sentinel) << what << " must not be written";
      }
    }
  };
  check(c.qy, o.qy, all.qy, "q_y");
  check(c.qty, o.qty, all.qty, "qt_y");
  check(c.coef, o.coef, all.coef, "coef");
  check(c.resid, o.resid, all.resid, "resid");
  check(c.xb, o.xb, all.xb, "model_values");
}

const task_case task_cases[] = {
    {10000, true, false, false, false, false}, {1000, false, true, false, false, false},
    {100, false, true, true, false, false},    {10, false, true, false, true, false},
    {1, false, true, false, false, true},      {110, false, true, true, true, false},
    {10001, true, true, false, false, true},   {20000, true, false, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, QrApplyTask, ::testing::ValuesIn(task_cases),
                         [](const auto& info) { return "task_" + std::to_string(info.param.task); });

// The way the local fit uses the solver: Q'y and then Q y in place, with the
// unrequested outputs pointing at one small scratch array.
TEST(QrApply, InPlaceRotationsRoundTrip) {
  const int n = 40;
  const dense a = testing::random_dense(n, 6, 11u);
  const std::vector<double> y = testing::random_vector(n, 12u);
  factors f = decompose(a, 0);
  const apply_outputs ref = apply(f, 6, y, 1000);

  std::vector<double> z = y;
  std::vector<double> scratch(15, sentinel);
  double* s = scratch.data();
  int status = -1;
  const qr_factors factored{f.a.ptr(), f.a.ld, n, f.aux.data()};
  qr_apply(factored, 6, z.data(), qr_outputs{s, z.data(), s, s, s}, 1000, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(z, ref.qty);
  qr_apply(factored, 6, z.data(), qr_outputs{z.data(), s, s, s, s}, 10000, status);
  EXPECT_EQ(status, 0);
  EXPECT_LE(testing::difference2(z, y), threshold * n * eps * testing::norm2(y));
  for (double v : scratch) EXPECT_EQ(v, sentinel);
}

// ---------------------------------------------------------------------------
// A zero diagonal element of R stops the back substitution.

struct singular_case {
  const char* name;
  std::vector<int> zero_columns;
  int expected_status;
};
void PrintTo(const singular_case& c, std::ostream* os) { *os << c.name; }

class QrApplySingular : public ::testing::TestWithParam<singular_case> {};

TEST_P(QrApplySingular, ReportsHighestZeroDiagonal) {
  const singular_case& c = GetParam();
  dense a = testing::random_dense(6, 4, 3u);
  for (int j : c.zero_columns)
    for (int i = 1; i <= 6; ++i) a(i, j) = 0.0;
  const std::vector<double> y = testing::random_vector(6, 4u);
  factors f = decompose(a, 0);
  EXPECT_EQ(apply(f, 4, y, 110).status, c.expected_status);
  EXPECT_EQ(apply(f, 4, y, 11011).status, 0) << "status is set only when coef is computed";
  EXPECT_LT(reconstruction_ratio(a, f), threshold);
}

const singular_case singular_cases[] = {
    {"full_rank", {}, 0}, {"first", {1}, 1}, {"middle", {2}, 2}, {"last", {4}, 4}, {"two", {1, 3}, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, QrApplySingular, ::testing::ValuesIn(singular_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One row: Q = I; the coefficient is y / a(1, 1), or status 1 when a(1, 1) = 0.
TEST(QrApply, OneRow) {
  for (const double a11 : {-4.0, 0.0}) {
    dense a(1, 3);
    a(1, 1) = a11;
    a(1, 2) = 2.0;
    a(1, 3) = 3.0;
    factors f = decompose(a, 0);
    EXPECT_EQ(f.a.data, a.data);
    EXPECT_EQ(f.aux[0], 0.0);
    const apply_outputs o = apply(f, 1, {6.0}, 11111);
    EXPECT_EQ(o.qy[0], 6.0);
    EXPECT_EQ(o.qty[0], 6.0);
    EXPECT_EQ(o.xb[0], 6.0);
    EXPECT_EQ(o.resid[0], 0.0);
    if (a11 != 0.0) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.coef[0], 6.0 / a11);
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.coef[0], sentinel);
    }
  }
}

// No rows or no columns used: the solver touches nothing.
TEST(QrApply, EmptyTouchesNothing) {
  dense a = testing::random_dense(3, 2, 9u);
  std::vector<double> aux(2, 1.5), y(3, 1.0);
  for (const auto& [rows, k] : {std::pair{0, 2}, std::pair{3, 0}}) {
    std::vector<double> out(3, sentinel);
    int status = -1;
    qr_apply(qr_factors{a.ptr(), a.ld, rows, aux.data()}, k, y.data(),
             qr_outputs{out.data(), out.data(), out.data(), out.data(), out.data()}, 11111, status);
    EXPECT_EQ(status, 0);
    for (double x : out) EXPECT_EQ(x, sentinel);
  }
}

}  // namespace
}  // namespace quarvel
