// Tests of the weighted least-squares fit at one point.
//
// The reference is computed independently: its own neighbourhood (a full
// sort of the distances), its own weights and an unscaled design solved by
// LAPACK's minimum-norm least squares.
#include "localfit/local_fit.h"

#include <gtest/gtest.h>

#include "support/uniform_source.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "engine/machine.h"
#include "support/lapack.h"
#include "engine/context.h"

namespace quarvel {
namespace {

// Deterministic uniform numbers in [0, 1).
using testing::uniform_source;

// One local regression problem: data, options and the fit point.
struct problem {
  int n = 0, d = 0, k = 0, degree = 1;
  kernel_kind kernel = kernel_kind::tricube;
  int distance_dims = 0;
  double span = 0.5;
  std::vector<double> x;  // n x d, column-major
  std::vector<double> y, w;
  std::vector<int> term_degree;
  std::vector<double> point;
  double xv(int i, int j) const { return x[static_cast<size_t>((i - 1) + (j - 1) * n)]; }
};

int sizing_terms(int d, int degree) { return degree < 2 ? d + 1 : (d + 2) * (d + 1) / 2; }

// The outputs of one call of local_fit.
struct fit_output {
  std::vector<double> coefficients;
  std::vector<int> order;
  std::vector<double> neighbour_weight;
  int term_count = 0;
  int count = 0;  // the rows of the neighbourhood
  fit_scratch scratch{};
};

// Runs local_fit on `pb` with all d slopes; min_rc and count are the running
// values of the engine run.
fit_output run_fit(fit_context& ctx, const problem& pb, double& min_rc, int& count, bool chained = true) {
  fit_output out;
  out.scratch.chained_selection = chained;
  const int n = pb.n, d = pb.d, k = pb.k;
  out.order.resize(static_cast<size_t>(n));
  std::iota(out.order.begin(), out.order.end(), 1);
  out.neighbour_weight.assign(static_cast<size_t>(k), -1.0);
  out.coefficients.assign(static_cast<size_t>(d + 1), -1.0);
  std::vector<double> distance(static_cast<size_t>(n)), response(static_cast<size_t>(k));
  std::vector<double> design(static_cast<size_t>(k * sizing_terms(d, pb.degree)));
  out.term_count = pb.degree == 0 ? 1 : sizing_terms(d, pb.degree);
  const local_model model = {n,
                             d,
                             k,
                             pb.span,
                             mat1<const double>(pb.x.data(), n, d),
                             vec1<const double>(pb.y.data(), n),
                             vec1<const double>(pb.w.data(), n),
                             pb.kernel,
                             pb.distance_dims,
                             pb.degree,
                             vec1<const int>(pb.term_degree.data(), d)};
  local_work work = {vec1<int>(out.order.data(), n), vec1<double>(distance.data(), n),
                     vec1<double>(response.data(), k), vec1<double>(design.data(), static_cast<index_t>(design.size())),
                     vec1<double>(out.neighbour_weight.data(), k)};
  local_fit(ctx, model, vec1<const double>(pb.point.data(), d), work, out.scratch, out.term_count, {min_rc, count},
            vec0<double>(out.coefficients.data(), d + 1));
  out.count = work.count;
  return out;
}

// The independent reference: neighbourhood, weights and weighted design.
struct reference {
  std::vector<int> neighbours;      // the k nearest, nearest first
  std::vector<double> root_weight;  // per data point (1..n at index p - 1)
  double rho = 0;                   // squared radius
  std::vector<double> design;       // k x terms, unscaled, weighted
  std::vector<double> response;     // weighted responses
  int terms = 0;
};

reference make_reference(const problem& pb) {
  reference r;
  const int n = pb.n, d = pb.d, k = pb.k;
  std::vector<double> dist(static_cast<size_t>(n), 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= pb.distance_dims; ++j) {
      const double u = pb.xv(i, j) - pb.point[static_cast<size_t>(j - 1)];
      dist[static_cast<size_t>(i - 1)] += u * u;
    }
  std::vector<int> idx(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 1);
  std::stable_sort(idx.begin(), idx.end(),
                   [&](int a, int b) { return dist[static_cast<size_t>(a - 1)] < dist[static_cast<size_t>(b - 1)]; });
  r.neighbours.assign(idx.begin(), idx.begin() + k);
  r.rho = dist[static_cast<size_t>(r.neighbours.back() - 1)] * std::max(1.0, pb.span);
  r.root_weight.assign(static_cast<size_t>(n), 0.0);
  for (int p : r.neighbours) {
    const double dp = dist[static_cast<size_t>(p - 1)];
    double kern;
    if (pb.kernel == kernel_kind::uniform) {
      kern = dp < r.rho ? 1.0 : 0.0;
    } else {
      const double q = std::pow(dp / r.rho, 1.5);
      kern = std::pow(1.0 - q, 3);
    }
    r.root_weight[static_cast<size_t>(p - 1)] = std::sqrt(pb.w[static_cast<size_t>(p - 1)] * kern);
  }
  // Monomials: the constant, the linear terms, then the products, listed by
  // the later predictor first (the order of the columns past the slopes does
  // not change the coefficients we compare).
  std::vector<std::vector<int>> monomials;
  monomials.push_back({});
  if (pb.degree >= 1)
    for (int j = 1; j <= d; ++j)
      if (pb.term_degree[static_cast<size_t>(j - 1)] >= 1) monomials.push_back({j});
  if (pb.degree >= 2)
    for (int j2 = d; j2 >= 1; --j2)
      for (int j = j2; j >= 1; --j) {
        const int tj = pb.term_degree[static_cast<size_t>(j - 1)], tj2 = pb.term_degree[static_cast<size_t>(j2 - 1)];
        if (tj < 1 || tj2 < 1 || (j == j2 && tj < 2)) continue;
        monomials.push_back({j, j2});
      }
  r.terms = static_cast<int>(monomials.size());
  r.design.assign(static_cast<size_t>(k * r.terms), 0.0);
  r.response.assign(static_cast<size_t>(k), 0.0);
  for (int i = 0; i < k; ++i) {
    const int p = r.neighbours[static_cast<size_t>(i)];
    const double rw = r.root_weight[static_cast<size_t>(p - 1)];
    for (int c = 0; c < r.terms; ++c) {
      double v = rw;
      for (int j : monomials[static_cast<size_t>(c)]) v *= pb.xv(p, j) - pb.point[static_cast<size_t>(j - 1)];
      r.design[static_cast<size_t>(i + c * k)] = v;
    }
    r.response[static_cast<size_t>(i)] = rw * pb.y[static_cast<size_t>(p - 1)];
  }
  return r;
}

// The design with every non-zero column scaled to unit length.
std::vector<double> column_scaled(const reference& r, int k) {
  std::vector<double> a = r.design;
  for (int c = 0; c < r.terms; ++c) {
    double s = 0;
    for (int i = 0; i < k; ++i) s += a[static_cast<size_t>(i + c * k)] * a[static_cast<size_t>(i + c * k)];
    s = std::sqrt(s);
    if (s > 0)
      for (int i = 0; i < k; ++i) a[static_cast<size_t>(i + c * k)] /= s;
  }
  return a;
}

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double e : v) m = std::max(m, std::fabs(e));
  return m;
}

// Random data in the unit cube with a smooth noisy response.
problem random_problem(int n, int d, int degree, double span, std::uint64_t seed) {
  problem pb;
  pb.n = n;
  pb.d = d;
  pb.degree = degree;
  pb.span = span;
  pb.distance_dims = d;
  const int f = static_cast<int>(std::floor(n * span));
  pb.k = std::min(n, f);
  uniform_source u(seed);
  pb.x.resize(static_cast<size_t>(n * d));
  for (double& e : pb.x) e = u.next();
  pb.y.resize(static_cast<size_t>(n));
  pb.w.resize(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    double s = 0;
    for (int j = 1; j <= d; ++j) s += std::sin(2.0 * j * pb.xv(i, j));
    pb.y[static_cast<size_t>(i - 1)] = s + 0.2 * (u.next() - 0.5);
    pb.w[static_cast<size_t>(i - 1)] = 0.5 + u.next();
  }
  pb.term_degree.assign(static_cast<size_t>(d), 2);
  pb.point.resize(static_cast<size_t>(d));
  for (double& e : pb.point) e = 0.2 + 0.6 * u.next();
  return pb;
}

// ---------------------------------------------------------------------------
// Comparison with LAPACK on the same neighbourhood and weights.

struct lapack_case {
  const char* name;
  int d, degree;
  double span;
  kernel_kind kernel;
  int distance_dims;             // 0: all d
  std::vector<int> term_degree;  // empty: all 2
  int at_data_point;             // 0: a random point; else the fit point is this observation
  int n = 60;
};

// The neighbourhood as the chained selection lists it, or in observation
// order (whose design and QR go in runs of rows: n = 1500 gives k = 750,
// runs of 256 and a last run of 238, not a multiple of 4).
const char* listing_name(bool chained) { return chained ? "chained" : "in_order"; }

class LocalFitMatchesLapack : public ::testing::TestWithParam<std::tuple<lapack_case, bool>> {};

TEST_P(LocalFitMatchesLapack, ValueSlopesWeightsAndSingularValues) {
  fit_context ctx;
  const lapack_case& c = std::get<0>(GetParam());
  const bool chained = std::get<1>(GetParam());
  problem pb = random_problem(c.n, c.d, c.degree, c.span, 1234 + static_cast<std::uint64_t>(c.d * 10 + c.degree));
  pb.kernel = c.kernel;
  if (c.distance_dims > 0) pb.distance_dims = c.distance_dims;
  if (!c.term_degree.empty()) pb.term_degree = c.term_degree;
  if (c.at_data_point > 0)
    for (int j = 1; j <= pb.d; ++j) pb.point[static_cast<size_t>(j - 1)] = pb.xv(c.at_data_point, j);

  const reference r = make_reference(pb);
  ctx.log.clear();
  double min_rc = 1.0;
  int count = 0;
  const fit_output out = run_fit(ctx, pb, min_rc, count, chained);

  // Terms actually used: rewritten for degree 2 only.
  EXPECT_EQ(out.term_count, pb.degree == 2 ? r.terms : (pb.degree == 0 ? 1 : pb.d + 1));

  // The neighbourhood is the set of the k nearest points, the k-th last (in
  // observation order the nearer ones in increasing observation before it).
  std::vector<int> got(out.order.begin(), out.order.begin() + pb.k);
  EXPECT_EQ(got.back(), r.neighbours.back());
  if (!chained) {
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end() - 1));
  }
  std::sort(got.begin(), got.end());
  std::vector<int> want = r.neighbours;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Root weights, in neighbour order.
  for (int l = 1; l <= pb.k; ++l) {
    const int p = out.order[static_cast<size_t>(l - 1)];
    EXPECT_NEAR(out.neighbour_weight[static_cast<size_t>(l - 1)], r.root_weight[static_cast<size_t>(p - 1)], 1e-13)
        << "neighbour " << l;
  }
  if (pb.span <= 1.0 && pb.kernel != kernel_kind::uniform) {
    EXPECT_EQ(out.neighbour_weight[static_cast<size_t>(pb.k - 1)], 0.0);
  }
  if (pb.span > 1.0) {
    for (double wl : out.neighbour_weight) EXPECT_GT(wl, 0.0);
  }
  if (c.at_data_point > 0) {
    const auto it = std::find(out.order.begin(), out.order.begin() + pb.k, c.at_data_point);
    ASSERT_NE(it, out.order.begin() + pb.k);
    EXPECT_DOUBLE_EQ(out.neighbour_weight[static_cast<size_t>(it - out.order.begin())],
                     std::sqrt(pb.w[static_cast<size_t>(c.at_data_point - 1)]));
  }

  // Value and slopes against the LAPACK solution of the unscaled design.
  const std::vector<double> beta = quarvel::testing::lapack_least_squares(r.design, pb.k, r.terms, r.response);
  const int compared = pb.degree == 0 ? 1 : pb.d + 1;
  const double size = 1.0 + max_abs(beta);
  for (int t = 0; t < compared; ++t)
    EXPECT_NEAR(out.coefficients[static_cast<size_t>(t)], beta[static_cast<size_t>(t)], 1e-9 * size) << "row " << t;
  for (int t = compared; t <= pb.d; ++t) EXPECT_EQ(out.coefficients[static_cast<size_t>(t)], 0.0) << "row " << t;

  // Singular values of the column-scaled design, and the running condition.
  const std::vector<double> sv = quarvel::testing::lapack_singular_values(column_scaled(r, pb.k), pb.k, r.terms);
  for (int j = 0; j < r.terms; ++j)
    EXPECT_NEAR(out.scratch.singular_values[j], sv[static_cast<size_t>(j)], 1e-12 * sv[0]) << "sigma " << j + 1;
  EXPECT_NEAR(min_rc, sv.back() / sv.front(), 1e-10 * sv.back() / sv.front() + 1e-15);
  EXPECT_DOUBLE_EQ(out.scratch.pseudoinverse_tolerance, 100.0 * d1mach(4) * out.scratch.singular_values[0]);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(ctx.log.entries().empty());
}

constexpr kernel_kind T = kernel_kind::tricube, U = kernel_kind::uniform;

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFitMatchesLapack,
    ::testing::Combine(::testing::Values(
        lapack_case{"d1_degree1", 1, 1, 0.5, T, 0, {}, 0}, lapack_case{"d1_degree2", 1, 2, 0.5, T, 0, {}, 0},
        lapack_case{"d2_degree0", 2, 0, 0.5, T, 0, {}, 0}, lapack_case{"d2_degree1", 2, 1, 0.5, T, 0, {}, 0},
        lapack_case{"d2_degree2", 2, 2, 0.5, T, 0, {}, 0}, lapack_case{"d3_degree1", 3, 1, 0.5, T, 0, {}, 0},
        lapack_case{"d3_degree2", 3, 2, 0.6, T, 0, {}, 0},
        lapack_case{"d4_degree2_fifteen_terms", 4, 2, 0.7, T, 0, {}, 0},
        lapack_case{"d2_degree2_square_of_x1_dropped", 2, 2, 0.5, T, 0, {1, 2}, 0},
        lapack_case{"d3_degree2_conditionally_parametric_x3", 3, 2, 0.6, T, 2, {2, 2, 1}, 0},
        lapack_case{"d2_degree1_uniform_kernel", 2, 1, 0.5, U, 0, {}, 0},
        lapack_case{"d2_degree1_span_above_one", 2, 1, 1.4, T, 0, {}, 0},
        lapack_case{"d2_degree2_span_above_one", 2, 2, 2.0, T, 0, {}, 0},
        lapack_case{"d2_degree2_at_a_data_point", 2, 2, 0.5, T, 0, {}, 7},
        lapack_case{"d1_degree1_runs", 1, 1, 0.5, T, 0, {}, 0, 1500},
        lapack_case{"d1_degree0_runs", 1, 0, 0.5, T, 0, {}, 0, 1500},
        lapack_case{"d3_degree2_runs", 3, 2, 0.5, T, 0, {}, 0, 1500},
        lapack_case{"d2_degree1_uniform_kernel_runs", 2, 1, 0.5, U, 0, {}, 0, 1500}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<lapack_case, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + listing_name(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------
// Data the polynomial can represent are reproduced exactly.

struct exact_case {
  const char* name;
  int d, degree;
  double span;
  int n = 50;
};

class LocalFitReproduces : public ::testing::TestWithParam<std::tuple<exact_case, bool>> {};

TEST_P(LocalFitReproduces, PolynomialOfTheFitDegree) {
  fit_context ctx;
  const exact_case& c = std::get<0>(GetParam());
  const bool chained = std::get<1>(GetParam());
  problem pb = random_problem(c.n, c.d, c.degree, c.span, 99);
  // y = 2 + sum_j (j + 0.5) x_j [+ sum_{j <= j2} (0.3 j - 0.2 j2) x_j x_j2].
  auto f = [&](const std::vector<double>& z) {
    double v = 2.0;
    for (int j = 1; j <= c.d; ++j) v += (j + 0.5) * z[static_cast<size_t>(j - 1)];
    if (c.degree == 2)
      for (int j = 1; j <= c.d; ++j)
        for (int j2 = j; j2 <= c.d; ++j2)
          v += (0.3 * j - 0.2 * j2 + 0.1) * z[static_cast<size_t>(j - 1)] * z[static_cast<size_t>(j2 - 1)];
    return v;
  };
  auto gradient = [&](const std::vector<double>& z, int j) {
    double g = j + 0.5;
    if (c.degree == 2)
      for (int a = 1; a <= c.d; ++a)
        for (int b = a; b <= c.d; ++b) {
          const double coef = 0.3 * a - 0.2 * b + 0.1;
          if (a == j) g += coef * z[static_cast<size_t>(b - 1)];
          if (b == j) g += coef * z[static_cast<size_t>(a - 1)];
        }
    return g;
  };
  std::vector<double> z(static_cast<size_t>(c.d));
  for (int i = 1; i <= pb.n; ++i) {
    for (int j = 1; j <= c.d; ++j) z[static_cast<size_t>(j - 1)] = pb.xv(i, j);
    pb.y[static_cast<size_t>(i - 1)] = f(z);
  }
  double min_rc = 1.0;
  int count = 0;
  // Several points, one engine run, the selection starting from the order
  // the previous fit left (as the vertex fits do).
  for (int trial = 0; trial < 4; ++trial) {
    for (int j = 1; j <= c.d; ++j) pb.point[static_cast<size_t>(j - 1)] = 0.1 + 0.27 * trial + 0.05 * j;
    const fit_output out = run_fit(ctx, pb, min_rc, count, chained);
    const double scale = 1.0 + std::fabs(f(pb.point));
    EXPECT_NEAR(out.coefficients[0], f(pb.point), 1e-10 * scale) << "trial " << trial;
    for (int j = 1; j <= c.d; ++j)
      EXPECT_NEAR(out.coefficients[static_cast<size_t>(j)], gradient(pb.point, j), 1e-9 * scale)
          << "trial " << trial << " slope " << j;
  }
  EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFitReproduces,
    ::testing::Combine(::testing::Values(exact_case{"linear_d1", 1, 1, 0.4}, exact_case{"linear_d2", 2, 1, 0.5},
                                         exact_case{"linear_d3", 3, 1, 0.6},
                                         exact_case{"linear_d2_span_above_one", 2, 1, 1.5},
                                         exact_case{"quadratic_d1", 1, 2, 0.4},
                                         exact_case{"quadratic_d2", 2, 2, 0.5},
                                         exact_case{"quadratic_d3", 3, 2, 0.8},
                                         exact_case{"linear_d1_runs", 1, 1, 0.4, 2000},
                                         exact_case{"quadratic_d2_runs", 2, 2, 0.5, 2000}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<exact_case, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + listing_name(std::get<1>(info.param));
    });

// A span above 1 takes every point and widens the radius by sqrt(span).
TEST(LocalFit, SpanAboveOneWidensTheRadius) {
  fit_context ctx;
  problem pb = random_problem(30, 1, 1, 2.25, 5);
  ASSERT_EQ(pb.k, 30);
  const reference r = make_reference(pb);
  double min_rc = 1.0;
  int count = 0;
  const fit_output out = run_fit(ctx, pb, min_rc, count);
  // The farthest point lies at r^2 = 1 / span of the widened radius.
  const int far = r.neighbours.back();
  const auto it = std::find(out.order.begin(), out.order.end(), far);
  const double rw = out.neighbour_weight[static_cast<size_t>(it - out.order.begin())];
  const double expected = std::sqrt(pb.w[static_cast<size_t>(far - 1)] * std::pow(1.0 - std::pow(1.0 / 2.25, 1.5), 3));
  EXPECT_NEAR(rw, expected, 1e-14);
}

// ---------------------------------------------------------------------------
// Near-singular neighbourhoods.

// Every point on the line x2 = x1 (d = 2, degree 2): the design has three
// pairs of equal columns.  The pseudoinverse still gives the fitted value,
// which is unique; the count rises with every fit and only the first two
// fits warn.
TEST(LocalFit, CollinearNeighbourhoodUsesThePseudoinverse) {
  fit_context ctx;
  for (bool chained : {true, false}) {
    SCOPED_TRACE(listing_name(chained));
    problem pb = random_problem(40, 2, 2, 0.5, 77);
    for (int i = 1; i <= pb.n; ++i) pb.x[static_cast<size_t>(i - 1 + pb.n)] = pb.x[static_cast<size_t>(i - 1)];
    ctx.log.clear();
    double min_rc = 1.0;
    int count = 0;
    std::vector<double> first_point, second_rho, first_radius;
    double first_min_rc = 0;
    const int fits = 5;
    for (int trial = 0; trial < fits; ++trial) {
      const double t = 0.2 + 0.15 * trial;
      pb.point = {t, t};
      const reference r = make_reference(pb);
      const fit_output out = run_fit(ctx, pb, min_rc, count, chained);
      EXPECT_EQ(count, trial + 1);
      EXPECT_LE(out.scratch.singular_values[out.term_count - 1], out.scratch.pseudoinverse_tolerance);
      if (trial == 0) {
        first_point = pb.point;
        first_radius = {std::sqrt(r.rho)};
        first_min_rc = min_rc;
      }
      if (trial == 1) second_rho = {r.rho};
      const std::vector<double> beta =
          quarvel::testing::lapack_least_squares(r.design, pb.k, r.terms, r.response, 1e-10);
      EXPECT_NEAR(out.coefficients[0], beta[0], 1e-8 * (1 + std::fabs(beta[0]))) << "trial " << trial;
      // Only the slope along the line is determined.
      EXPECT_NEAR(out.coefficients[1] + out.coefficients[2], beta[1] + beta[2],
                  1e-7 * (1 + std::fabs(beta[1] + beta[2])));
    }
    EXPECT_EQ(ctx.log.warning_count("Warning. pseudoinverse used at"), 1);
    EXPECT_EQ(ctx.log.warning_count("neighborhood radius"), 1);
    EXPECT_EQ(ctx.log.warning_count("reciprocal condition number "), 1);
    EXPECT_EQ(ctx.log.warning_count("There are other near singularities as well."), 1);
    std::vector<diagnostic> log = ctx.log.entries();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].values, first_point);
    EXPECT_NEAR(log[1].values.at(0), first_radius[0], 1e-14);
    EXPECT_EQ(log[2].values, std::vector<double>{first_min_rc});
    ASSERT_EQ(log[3].values.size(), 1u);
    EXPECT_NEAR(log[3].values[0], second_rho[0], 1e-15);
    EXPECT_EQ(ctx.log.error_count(121), 0);
  }
}

// A design column that is identically zero keeps scale 1: no division by
// zero, a near-singular fit, and the determined coefficients still right.
TEST(LocalFit, IdenticallyZeroColumn) {
  fit_context ctx;
  for (bool chained : {true, false}) {
    SCOPED_TRACE(listing_name(chained));
    problem pb = random_problem(40, 2, 1, 0.5, 31);
    for (int i = 1; i <= pb.n; ++i) pb.x[static_cast<size_t>(i - 1 + pb.n)] = 0.3;
    pb.point = {0.45, 0.3};
    const reference r = make_reference(pb);
    ctx.log.clear();
    double min_rc = 1.0;
    int count = 0;
    const fit_output out = run_fit(ctx, pb, min_rc, count, chained);
    for (double c : out.coefficients) EXPECT_TRUE(std::isfinite(c));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out.scratch.singular_values[2], 0.0);
    EXPECT_EQ(out.scratch.column_scale[2], 1.0);
    EXPECT_EQ(min_rc, 0.0);
    const std::vector<double> beta = quarvel::testing::lapack_least_squares(r.design, pb.k, r.terms, r.response);
    EXPECT_NEAR(out.coefficients[0], beta[0], 1e-10 * (1 + std::fabs(beta[0])));
    EXPECT_NEAR(out.coefficients[1], beta[1], 1e-9 * (1 + std::fabs(beta[1])));
    EXPECT_NEAR(out.coefficients[2], 0.0, 1e-12);
    EXPECT_EQ(ctx.log.warning_count("Warning. pseudoinverse used at"), 1);
  }
}

// A neighbourhood without weight: every observation weight 0, or every
// point at the fit point (zero radius).
TEST(LocalFit, NeighbourhoodWithoutWeight) {
  fit_context ctx;
  for (bool chained : {true, false}) {
    SCOPED_TRACE(listing_name(chained));
    problem pb = random_problem(30, 3, 1, 0.5, 8);
    pb.distance_dims = 2;
    std::fill(pb.w.begin(), pb.w.end(), 0.0);
    const reference r = make_reference(pb);
    ctx.log.clear();
    double min_rc = 1.0;
    int count = 0;
    const fit_output out = run_fit(ctx, pb, min_rc, count, chained);
    EXPECT_EQ(ctx.log.error_count(120), 0);
    EXPECT_EQ(ctx.log.error_count(121), 1);
    std::vector<diagnostic> log = ctx.log.entries();
    const auto at = std::find_if(log.begin(), log.end(), [](const diagnostic& e) { return e.text == "at "; });
    ASSERT_NE(at, log.end());
    EXPECT_EQ(at->values, std::vector<double>(pb.point.begin(), pb.point.begin() + 2));
    ASSERT_NE(at + 1, log.end());
    EXPECT_EQ((at + 1)->text, "radius ");
    ASSERT_EQ((at + 1)->values.size(), 1u);
    EXPECT_EQ((at + 1)->values[0], r.rho);
    for (double coefficient : out.coefficients) EXPECT_EQ(coefficient, 0.0);
    EXPECT_EQ(out.scratch.pseudoinverse_tolerance, 0.0);
    EXPECT_EQ(count, 1);
  }
}

// A weighted line at z through observations x, y with weights W (those of
// weight 0 take no part), in closed form.
double weighted_line_at(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& W,
                        double z) {
  double sw = 0, sx = 0, sy = 0;
  for (size_t i = 0; i < x.size(); ++i) sw += W[i], sx += W[i] * x[i], sy += W[i] * y[i];
  const double xbar = sx / sw, ybar = sy / sw;
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxx += W[i] * (x[i] - xbar) * (x[i] - xbar);
    sxy += W[i] * (x[i] - xbar) * (y[i] - ybar);
  }
  return ybar + sxy / sxx * (z - xbar);
}

// Neighbours that all lie on the radius, or all at the fit point itself
// (radius 0), leave no observation strictly inside the radius, and one
// point cannot determine a line: the neighbourhood grows to the next
// distance beyond the observation that completes it (x = 9, nearer than
// -9), the distance of -9, and takes in every observation within the one
// at 9.  The fit is the weighted line through them, whichever k the
// selection met first, with no near singularity and no report.
TEST(LocalFit, NeighboursAllOnTheRadiusGrowUntilTheyDetermineTheLine) {
  fit_context ctx;
  for (bool chained : {true, false}) {
    for (bool zero_radius : {true, false}) {
      SCOPED_TRACE(std::string(zero_radius ? "zero radius" : "all on the radius") +
                   (chained ? ", chained" : ", in observation order"));
      problem pb = random_problem(30, 1, 1, 0.5, 8);
      pb.distance_dims = 1;
      const double z = zero_radius ? 2.0 : 2.5;
      pb.point = {z};
      for (double& v : pb.x) v = 2.0;
      // Two observations off the common point, beyond the others.
      pb.x[3] = 9.0;
      pb.x[17] = -9.0;
      ctx.log.clear();
      double min_rc = 1.0;
      int count = 0;
      const fit_output out = run_fit(ctx, pb, min_rc, count, chained);
      EXPECT_EQ(ctx.log.error_count(120), 0);
      EXPECT_EQ(ctx.log.error_count(121), 0);
      EXPECT_EQ(count, 0);
      const double rho = (z + 9.0) * (z + 9.0);
      ASSERT_EQ(out.count, pb.n - 1);
      std::vector<int> members(out.order.begin(), out.order.begin() + out.count);
      std::sort(members.begin(), members.end());
      std::vector<double> xs, ys, W;
      for (int p = 1, l = 0; p <= pb.n; ++p) {
        if (p == 18) continue;
        ASSERT_EQ(members[static_cast<size_t>(l++)], p);
        const double u = pb.x[size_t(p - 1)] - z;
        xs.push_back(pb.x[size_t(p - 1)]);
        ys.push_back(pb.y[size_t(p - 1)]);
        W.push_back(pb.w[size_t(p - 1)] * std::pow(1.0 - std::pow(u * u / rho, 1.5), 3));
      }
      EXPECT_NEAR(out.coefficients[0], weighted_line_at(xs, ys, W, z), 1e-12);
    }
  }
}

// The two listings weigh every neighbour with the same operations (the runs
// of the listing in observation order four at a time where the processor
// has AVX): each observation's root weight is the same to the bit.
TEST(LocalFit, RootWeightsAreTheSameInEitherListing) {
  fit_context ctx;
  for (const kernel_entry& kernel : kernels()) {
    SCOPED_TRACE(kernel.name);
    problem pb = random_problem(1500, 2, 1, 0.6, 616);
    pb.kernel = kernel.kind;
    double min_rc = 1.0;
    int count = 0;
    const fit_output chained = run_fit(ctx, pb, min_rc, count, true);
    const fit_output in_order = run_fit(ctx, pb, min_rc, count, false);
    std::vector<double> by_observation(static_cast<size_t>(pb.n), -1.0);
    for (int l = 0; l < pb.k; ++l)
      by_observation[static_cast<size_t>(chained.order[static_cast<size_t>(l)] - 1)] =
          chained.neighbour_weight[static_cast<size_t>(l)];
    for (int l = 0; l < pb.k; ++l) {
      const double a = in_order.neighbour_weight[static_cast<size_t>(l)];
      const double b = by_observation[static_cast<size_t>(in_order.order[static_cast<size_t>(l)] - 1)];
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "neighbour " << l + 1 << ": " << a << " vs " << b;
    }
  }
}

// The running reciprocal condition only falls, to the smallest ratio met.
TEST(LocalFit, ReciprocalConditionIsARunningMinimum) {
  fit_context ctx;
  problem pb = random_problem(80, 2, 2, 0.3, 4242);
  double min_rc = 1.0;
  int count = 0;
  double smallest = 1.0;
  uniform_source u(3);
  for (int trial = 0; trial < 12; ++trial) {
    pb.point = {u.next(), u.next()};
    const double before = min_rc;
    const fit_output out = run_fit(ctx, pb, min_rc, count);
    const double ratio = out.scratch.singular_values[out.term_count - 1] / out.scratch.singular_values[0];
    smallest = std::min(smallest, ratio);
    EXPECT_LE(min_rc, before);
    EXPECT_EQ(min_rc, smallest);
  }
}

}  // namespace
}  // namespace quarvel
