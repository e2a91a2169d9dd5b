// The local fits made in blocks of rows against local_fit on the same
// neighbourhood: the same fit to rounding where the blocks make it, and
// local_fit's own results, bit for bit, where they hand it over.
#include "localfit/blocked_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/machine.h"
#include "engine/parallel.h"
#include "support/contexts.h"
#include "support/same_bits.h"
#include "support/uniform_source.h"

namespace quarvel {
namespace {

enum class layout { scattered, collinear, on_one_circle };

struct blocked_case {
  const char* name;
  int n, d, degree;
  kernel_kind kernel;
  double span;
  layout kind;
  bool blocks_make_it;  // false: handed to local_fit whole
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const blocked_case& c) { return os << c.name; }

// x is column-major with n rows and d columns: coordinate j of point i, both from 0, is at j * n +
// i. k is the neighbour count that run_fit passes to the model and sizes its work arrays by.
struct problem {
  int n = 0, d = 0, k = 0;
  std::vector<double> x, y, w, point;
  std::vector<int> term_degree;
};

problem make_problem(const blocked_case& c) {
  problem pb;
  pb.n = c.n;
  pb.d = c.d;
  // Capping the span at 1 keeps k within the n points: 3000 points give k = 2250 at span 0.75 and
  // k = 3000 at span 1.5. The model still receives the uncapped span.
  pb.k = static_cast<int>(std::floor(c.n * std::min(c.span, 1.0)));
  testing::uniform_source u(static_cast<std::uint64_t>(c.n * 13 + c.d * 3 + c.degree));
  pb.x.resize(static_cast<std::size_t>(c.n * c.d));
  for (int i = 0; i < c.n; ++i) {
    // Drawn once per point, outside the coordinate loop, because the collinear layout needs one t
    // shared by all coordinates of a point. In two dimensions it gives (t, 2t).
    const double t = u.next();
    for (int j = 0; j < c.d; ++j) {
      double& v = pb.x[static_cast<std::size_t>(j * c.n + i)];
      switch (c.kind) {
        case layout::scattered: v = u.next(); break;
        // Every point on one line: the slopes along it are undetermined.
        case layout::collinear: v = t * (j + 1); break;
        // Every point a quarter from the fit point along an axis, exactly:
        // all on the radius, where the kernel gives no weight.
        case layout::on_one_circle:
          // For i % 4 = 0, 1, 2, 3 the points are (0.75, 0.5), (0.25, 0.5), (0.5, 0.75) and (0.5,
          // 0.25). These values are exact in binary, so the distances from (0.5, 0.5) tie without
          // rounding.
          v = j == (i % 4) / 2 ? 0.5 + (i % 2 == 0 ? 0.25 : -0.25) : 0.5;
          break;
      }
    }
  }
  pb.y.resize(static_cast<std::size_t>(c.n));
  pb.w.resize(static_cast<std::size_t>(c.n));
  for (int i = 0; i < c.n; ++i) {
    double s = 0.0;
    for (int j = 0; j < c.d; ++j) s += std::sin(3.0 * (j + 1) * pb.x[static_cast<std::size_t>(j * c.n + i)]);
    pb.y[static_cast<std::size_t>(i)] = s + 0.1 * u.next();
    pb.w[static_cast<std::size_t>(i)] = 0.5 + u.next();
  }
  pb.term_degree.assign(static_cast<std::size_t>(c.d), 2);
  // The on_one_circle layout is built around this same 0.5, so moving the fit point would break
  // its equal distances.
  pb.point.assign(static_cast<std::size_t>(c.d), 0.5);
  return pb;
}

struct fit_result {
  std::vector<double> coefficients;
  int term_count = 0;
  double squared_radius = 0.0, reciprocal_condition = 0.0;
  bool near_singular = false;
  double min_rc = 1.0;
  int pseudoinverse_count = 0;
  std::vector<diagnostic> log;
};

// One fit at pb.point: blocked (rows > 0, on a team of `workers`) or by
// local_fit (rows 0).
// The fit of `c` at its point, in blocks of `rows` rows (0: whole) on a
// team of `workers` threads; these neighbourhoods are far below the fewest
// the blocks take by default.
fit_result run_fit(const blocked_case& c, const problem& pb, int rows, int workers) {
  fit_context ctx(testing::with_threads(workers));
  ctx.thresholds.blocked_fit_rows = rows;
  ctx.thresholds.blocked_fit_min_neighbours = 16;
  const int n = pb.n, d = pb.d, k = pb.k;
  const int columns = c.degree == 0 ? 1 : c.degree == 1 ? d + 1 : (d + 1) * (d + 2) / 2;
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 1);
  std::vector<double> distance(static_cast<std::size_t>(n)), response(static_cast<std::size_t>(k)),
      weight(static_cast<std::size_t>(k)), design(static_cast<std::size_t>(k * columns));
  const local_model model = {n,
                             d,
                             k,
                             c.span,
                             mat1<const double>(pb.x.data(), n, d),
                             vec1<const double>(pb.y.data(), n),
                             vec1<const double>(pb.w.data(), n),
                             c.kernel,
                             d,
                             c.degree,
                             vec1<const int>(pb.term_degree.data(), d)};
  local_work work = {vec1<int>(order.data(), n), vec1<double>(distance.data(), n), vec1<double>(response.data(), k),
                     vec1<double>(design.data(), static_cast<index_t>(design.size())),
                     vec1<double>(weight.data(), k)};
  fit_result r;
  r.coefficients.assign(static_cast<std::size_t>(d + 1), -1.0);
  r.term_count = columns;
  fit_scratch scratch;
  scratch.chained_selection = false;
  const fit_account account{r.min_rc, r.pseudoinverse_count};
  const vec1<const double> at(pb.point.data(), d);
  const vec0<double> out(r.coefficients.data(), d + 1);
  if (rows > 0) {
    blocked_fit_work blocks;
    EXPECT_TRUE(blocked_fit_applies(ctx.thresholds, model, r.term_count));
    with_section_team(ctx, workers, [&](section_team& team) {
      blocked_local_fit(ctx, model, at, work, scratch, r.term_count, account, out, team, blocks);
    });
  } else {
    local_fit(ctx, model, at, work, scratch, r.term_count, account, out);
  }
  r.squared_radius = scratch.squared_radius;
  r.reciprocal_condition = scratch.reciprocal_condition;
  r.near_singular = scratch.near_singular;
  r.log = ctx.log.entries();
  return r;
}

class BlockedFit : public ::testing::TestWithParam<blocked_case> {};

TEST_P(BlockedFit, AgreesWithTheWholeFit) {
  const blocked_case& c = GetParam();
  const problem pb = make_problem(c);
  const fit_result whole = run_fit(c, pb, 0, 1);
  for (int rows : {16, 100}) {
    const fit_result alone = run_fit(c, pb, rows, 1);
    SCOPED_TRACE(rows);
    // The same on every team.
    for (int workers : {2, 5}) {
      const fit_result team = run_fit(c, pb, rows, workers);
      EXPECT_TRUE(testing::same_bits(team.coefficients, alone.coefficients)) << workers << " threads";
      EXPECT_TRUE(testing::same_bits(team.reciprocal_condition, alone.reciprocal_condition));
    }
    EXPECT_EQ(alone.term_count, whole.term_count);
    EXPECT_EQ(alone.near_singular, whole.near_singular);
    EXPECT_EQ(alone.pseudoinverse_count, whole.pseudoinverse_count);
    EXPECT_EQ(alone.log.size(), whole.log.size());
    EXPECT_TRUE(testing::same_bits(alone.squared_radius, whole.squared_radius));
    if (c.blocks_make_it) {
      double scale = 0.0;
      for (double v : whole.coefficients) scale = std::max(scale, std::fabs(v));
      for (std::size_t t = 0; t < whole.coefficients.size(); ++t)
        EXPECT_NEAR(alone.coefficients[t], whole.coefficients[t], 1e-13 * scale) << "coefficient " << t;
      EXPECT_NEAR(alone.reciprocal_condition, whole.reciprocal_condition, 1e-12 * whole.reciprocal_condition);
    } else {
      EXPECT_TRUE(testing::same_bits(alone.coefficients, whole.coefficients));
      EXPECT_TRUE(testing::same_bits(alone.reciprocal_condition, whole.reciprocal_condition));
    }
  }
}

constexpr kernel_kind T = kernel_kind::tricube, U = kernel_kind::uniform;

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockedFit,
    ::testing::Values(blocked_case{"d1_degree1", 3000, 1, 1, T, 0.5, layout::scattered, true},
                      blocked_case{"d2_degree0", 3000, 2, 0, T, 0.5, layout::scattered, true},
                      blocked_case{"d2_degree1", 3000, 2, 1, T, 0.75, layout::scattered, true},
                      blocked_case{"d2_degree2", 3000, 2, 2, T, 0.5, layout::scattered, true},
                      blocked_case{"d4_degree2_fifteen_terms", 4000, 4, 2, T, 0.7, layout::scattered, true},
                      blocked_case{"d2_uniform_kernel", 3000, 2, 1, U, 0.5, layout::scattered, true},
                      blocked_case{"d2_span_above_one", 3000, 2, 1, T, 1.5, layout::scattered, true},
                      // Handed over: rank-deficient (refitted about the
                      // centroid), and no weight inside the radius.
                      blocked_case{"d2_collinear", 3000, 2, 1, T, 0.5, layout::collinear, false},
                      blocked_case{"d2_all_on_the_radius", 3000, 2, 1, T, 0.5, layout::on_one_circle, false}),
    [](const ::testing::TestParamInfo<blocked_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvel
