// Tests of the tree build entry: engine states, leaf size, the absolute
// diameter floor, the capacity statuses, and a built and fitted tree whose
// interpolated surface follows the direct local fits.
#include <gtest/gtest.h>

#include "support/uniform_source.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/interpolate.h"
#include "engine/machine.h"
#include "engine/workspace.h"
#include "localfit/tree_fit.h"
#include "localfit/vertex_fit.h"
#include "engine/context.h"

namespace quarvel {
namespace {

using testing::uniform_source;

struct data_set {
  int n = 0, d = 0;
  std::vector<double> x, y, w;
  double xv(int i, int j) const { return x[static_cast<size_t>((i - 1) + (j - 1) * n)]; }
  mat1<const double> xm() const { return mat1<const double>(x.data(), n, d); }
  vec1<const double> yv() const { return vec1<const double>(y.data(), n); }
  vec1<const double> wv() const { return vec1<const double>(w.data(), n); }
};

// Points in [0, 2] x [-1, 1] x ..., response smooth plus noise.
data_set make_data(int n, int d, std::uint64_t seed, double noise = 0.1) {
  data_set s;
  s.n = n;
  s.d = d;
  uniform_source u(seed);
  s.x.resize(static_cast<size_t>(n * d));
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i) s.x[static_cast<size_t>(i + j * n)] = j == 0 ? 2.0 * u.next() : 2.0 * u.next() - 1.0;
  s.y.resize(static_cast<size_t>(n));
  s.w.assign(static_cast<size_t>(n), 1.0);
  for (int i = 1; i <= n; ++i) {
    double v = std::sin(1.5 * s.xv(i, 1));
    for (int j = 2; j <= d; ++j) v += 0.5 * std::cos(1.2 * s.xv(i, j));
    s.y[static_cast<size_t>(i - 1)] = v + noise * (u.next() - 0.5);
  }
  return s;
}

void make_engine(fit_context& ctx, const data_set& s, double span, int degree, int keep, double leaf_fraction) {
  std::vector<int> term_degree(static_cast<size_t>(s.d), 2);
  engine_workspace(ctx, 
      engine_request{s.d, s.n, span, degree, s.d, vec1<const int>(term_degree.data(), s.d), 0, keep});
  ctx.vectors.rv()(rslot::leaf_fraction) = leaf_fraction;
}

tree_tables build(fit_context& ctx, const data_set& s, std::vector<double>* diagonal = nullptr) {
  vec1<double> dv = diagonal != nullptr ? vec1<double>(diagonal->data(), s.n) : vec1<double>();
  return build_and_fit(ctx, s.xm(), s.yv(), s.wv(), dv, diagonal != nullptr ? 1 : 0);
}

std::vector<double> surface_at(fit_context& ctx, mat1<const double> z, int m) {
  std::vector<double> values(static_cast<size_t>(m));
  EXPECT_EQ(evaluate_surface(ctx, m, z, vec1<double>(values.data(), m)), 0);
  return values;
}

// ---------------------------------------------------------------------------

// The reference case: n = 300, d = 2, span 0.75, degree 1 and a cell
// fraction of 0.2.  The interpolated surface stays close to the local fits
// it interpolates, every vertex carries the local fit at its coordinates,
// and exactly linear data come back exactly.
TEST(BuildAndFit, SurfaceFollowsTheDirectFits) {
  fit_context ctx;
  data_set s = make_data(300, 2, 2024);
  make_engine(ctx, s, 0.75, 1, 0, 0.75 * 0.2);
  ctx.log.clear();
  EXPECT_EQ(build(ctx, s), tree_tables::roomy);
  EXPECT_EQ(ctx.vectors.iv()(islot::engine_state), state_tree_built);
  EXPECT_TRUE(ctx.log.entries().empty());
  engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  EXPECT_GT(e.nc, 1);

  // Every leaf holds at most floor(300 * 0.15) = 45 observations.
  const int leaf_size = 45;
  int observations = 0;
  for (int c = 1; c <= e.nc; ++c) {
    if (e.split_dim(c) != 0) continue;
    const int count = e.upper_child(c) - e.lower_child(c) + 1;
    EXPECT_LE(count, leaf_size) << "leaf " << c;
    observations += count;
  }
  EXPECT_EQ(observations, s.n);

  // Vertex values and slopes against direct fits at the vertices.
  const int nv = e.nv;
  std::vector<double> vz(static_cast<size_t>(nv * 2));
  for (int i = 1; i <= nv; ++i)
    for (int j = 1; j <= 2; ++j) vz[static_cast<size_t>((i - 1) + (j - 1) * nv)] = e.vertex_coord(i, j);
  std::vector<double> vertex_values(static_cast<size_t>(nv));
  for (int i = 1; i <= nv; ++i) vertex_values[static_cast<size_t>(i - 1)] = e.vertex_value(0, i);

  const std::vector<double> surface = surface_at(ctx, s.xm(), s.n);

  make_engine(ctx, s, 0.75, 1, 0, 0.75 * 0.2);
  std::vector<double> direct_at_vertices(static_cast<size_t>(nv)), direct(static_cast<size_t>(s.n));
  direct_fit(ctx, 
      s.xm(), s.yv(), s.wv(), {nv, mat1<const double>(vz.data(), nv, 2), vec1<double>(), 0, vec1<double>(direct_at_vertices.data(), nv)});
  for (int i = 0; i < nv; ++i)
    EXPECT_NEAR(vertex_values[static_cast<size_t>(i)], direct_at_vertices[static_cast<size_t>(i)], 1e-12)
        << "vertex " << i + 1;
  direct_fit(ctx, s.xm(), s.yv(), s.wv(), {s.n, s.xm(), vec1<double>(), 0,
             vec1<double>(direct.data(), s.n)});
  // The blend uses the local slopes as derivatives, so it departs from the
  // direct fits by a small fraction of their range: about 1 % on average and
  // 5 % at worst here (halving every slope doubles both).
  double worst = 0, mean = 0, lo = direct[0], hi = direct[0];
  for (int i = 0; i < s.n; ++i) {
    const double error = std::fabs(surface[static_cast<size_t>(i)] - direct[static_cast<size_t>(i)]);
    worst = std::max(worst, error);
    mean += error / s.n;
    lo = std::min(lo, direct[static_cast<size_t>(i)]);
    hi = std::max(hi, direct[static_cast<size_t>(i)]);
  }
  EXPECT_LT(worst, 0.08 * (hi - lo));
  EXPECT_LT(mean, 0.02 * (hi - lo));

  // Exactly linear responses.
  for (int i = 1; i <= s.n; ++i) s.y[static_cast<size_t>(i - 1)] = 3.0 + 1.25 * s.xv(i, 1) - 0.75 * s.xv(i, 2);
  make_engine(ctx, s, 0.75, 1, 0, 0.75 * 0.2);
  build(ctx, s);
  const std::vector<double> linear = surface_at(ctx, s.xm(), s.n);
  for (int i = 1; i <= s.n; ++i) {
    const double want = s.y[static_cast<size_t>(i - 1)];
    EXPECT_NEAR(linear[static_cast<size_t>(i - 1)], want, 1e-10 * std::fabs(want)) << "point " << i;
  }
}

// Linear data are reproduced in one, two and three predictors.
TEST(BuildAndFit, ReproducesLinearData) {
  fit_context ctx;
  for (int d = 1; d <= 3; ++d) {
    SCOPED_TRACE(d);
    data_set s = make_data(120, d, 7 + static_cast<std::uint64_t>(d));
    for (int i = 1; i <= s.n; ++i) {
      double v = -1.0;
      for (int j = 1; j <= d; ++j) v += (0.5 + j) * s.xv(i, j);
      s.y[static_cast<size_t>(i - 1)] = v;
    }
    make_engine(ctx, s, 0.6, 1, 0, 0.1);
    build(ctx, s);
    const std::vector<double> fitted = surface_at(ctx, s.xm(), s.n);
    for (int i = 0; i < s.n; ++i)
      EXPECT_NEAR(fitted[static_cast<size_t>(i)], s.y[static_cast<size_t>(i)],
                  1e-10 * (1 + std::fabs(s.y[static_cast<size_t>(i)])));
  }
}

// The state word: fresh and after a direct fit the build is silent; a second
// build over a built tree reports 174 and 171, and rebuilds the same tree.
TEST(BuildAndFit, EngineStates) {
  fit_context ctx;
  const data_set s = make_data(60, 2, 3);
  make_engine(ctx, s, 0.5, 1, 0, 0.1);
  ctx.log.clear();
  build(ctx, s);
  EXPECT_EQ(ctx.log.error_count(174) + ctx.log.error_count(171), 0);
  engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  const int nc = e.nc, nv = e.nv;
  const double floor_once = ctx.vectors.rv()(rslot::diameter_floor);

  build(ctx, s);
  EXPECT_EQ(ctx.log.error_count(174), 1);
  EXPECT_EQ(ctx.log.error_count(171), 1);
  EXPECT_EQ(ctx.vectors.iv()(islot::engine_state), state_tree_built);
  e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  EXPECT_EQ(e.nc, nc);
  EXPECT_EQ(e.nv, nv);
  EXPECT_EQ(ctx.vectors.rv()(rslot::diameter_floor), floor_once);  // 0 stays 0

  make_engine(ctx, s, 0.5, 1, 0, 0.1);
  std::vector<double> values(static_cast<size_t>(s.n));
  direct_fit(ctx, s.xm(), s.yv(), s.wv(), {s.n, s.xm(), vec1<double>(), 0,
             vec1<double>(values.data(), s.n)});
  ctx.log.clear();
  build(ctx, s);
  EXPECT_EQ(ctx.log.error_count(174) + ctx.log.error_count(171), 0);
  EXPECT_EQ(ctx.vectors.iv()(islot::engine_state), state_tree_built);

  ctx.vectors.iv()(islot::engine_state) = 0;
  ctx.log.clear();
  build(ctx, s);
  EXPECT_EQ(ctx.log.error_count(171), 1);
  EXPECT_EQ(ctx.log.error_count(174), 0);
}

// Leaf size floor(n * leaf_fraction): a root within it stays the only cell
// and its vertices are the box corners, each carrying a fit.
TEST(BuildAndFit, SmallDataStayInTheRoot) {
  fit_context ctx;
  const data_set s = make_data(40, 3, 5);
  make_engine(ctx, s, 0.8, 1, 0, 1.0);
  build(ctx, s);
  engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  EXPECT_EQ(e.nc, 1);
  EXPECT_EQ(e.nv, 8);
  EXPECT_EQ(e.split_dim(1), 0);
  EXPECT_EQ(e.lower_child(1), 1);
  EXPECT_EQ(e.upper_child(1), 40);
  for (int q = 1; q <= 8; ++q) {
    EXPECT_EQ(e.cell_vertex(q, 1), q);
    EXPECT_EQ(e.vertex_origin(q), 0);
    for (int t = 0; t <= 3; ++t) EXPECT_TRUE(std::isfinite(e.vertex_value(t, q)));
  }
  // One observation more than the leaf size forces a cut.
  make_engine(ctx, s, 0.8, 1, 0, 39.0 / 40.0);
  build(ctx, s);
  EXPECT_GT(ctx.vectors.iv()(islot::cell_count), 1);
}

// The diameter floor is given as a fraction of the box diagonal and stored as
// an absolute length; cells no wider than it are not cut.
TEST(BuildAndFit, DiameterFloorBecomesAbsolute) {
  fit_context ctx;
  const data_set s = make_data(200, 2, 9);
  double diagonal2 = 0;
  for (int j = 1; j <= 2; ++j) {
    double lo = s.xv(1, j), hi = lo;
    for (int i = 1; i <= s.n; ++i) {
      lo = std::min(lo, s.xv(i, j));
      hi = std::max(hi, s.xv(i, j));
    }
    const double margin = 0.005 * std::max(hi - lo, 1e-10 * std::max(std::fabs(lo), std::fabs(hi)) + 1e-30);
    diagonal2 += (hi - lo + 2 * margin) * (hi - lo + 2 * margin);
  }
  make_engine(ctx, s, 0.5, 1, 0, 0.01);
  ctx.vectors.rv()(rslot::diameter_floor) = 0.3;
  build(ctx, s);
  const double floor = ctx.vectors.rv()(rslot::diameter_floor);
  EXPECT_NEAR(floor, 0.3 * std::sqrt(diagonal2), 1e-12);
  engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  for (int c = 1; c <= e.nc; ++c) {
    if (e.split_dim(c) == 0) continue;
    double w2 = 0;
    for (int j = 1; j <= 2; ++j) {
      const double w = e.vertex_coord(e.cell_vertex(4, c), j) - e.vertex_coord(e.cell_vertex(1, c), j);
      w2 += w * w;
    }
    EXPECT_GT(std::sqrt(w2), floor) << "cell " << c;
  }
}

// The result says how close the tables came to full: the vertex table nearly
// full when it has less than nq / 2 free entries, else the cell table when it
// has less than two, else roomy.
TEST(BuildAndFit, CapacityStatus) {
  fit_context ctx;
  struct capacity_case {
    const char* name;
    int n, d;
    double leaf_fraction;
    int expected;  // a tree_tables value; -1: whatever the final counts say, but not roomy
  };
  constexpr int roomy = static_cast<int>(tree_tables::roomy);
  constexpr int cells_full = static_cast<int>(tree_tables::cell_table_nearly_full);
  for (const capacity_case& c :
       {capacity_case{"roomy", 200, 2, 0.1, roomy}, capacity_case{"cells full, d = 1", 200, 1, 0.005, cells_full},
        capacity_case{"tables full, d = 2", 200, 2, 0.005, -1},
        capacity_case{"tables full, d = 3", 200, 3, 0.005, -1}}) {
    SCOPED_TRACE(c.name);
    const data_set s = make_data(c.n, c.d, 31);
    make_engine(ctx, s, 0.3, 1, 0, c.leaf_fraction);
    const tree_tables status = build(ctx, s);
    const vec1<int> iv = ctx.vectors.iv();
    const double nv = iv(islot::vertex_count), nc = iv(islot::cell_count);
    const double nq = iv(islot::corner_count);
    const tree_tables from_counts = nv + nq / 2 > iv(islot::vertex_capacity) ? tree_tables::vertex_table_nearly_full
                                    : nc + 2 > iv(islot::cell_capacity)       ? tree_tables::cell_table_nearly_full
                                                                              : tree_tables::roomy;
    EXPECT_EQ(status, from_counts);
    if (c.expected >= 0) {
      EXPECT_EQ(static_cast<int>(status), c.expected);
    } else {
      EXPECT_NE(status, tree_tables::roomy);
    }
    EXPECT_LE(iv(islot::vertex_count), iv(islot::vertex_capacity));
    // The tree is usable either way.
    const std::vector<double> fitted = surface_at(ctx, s.xm(), s.n);
    for (double v : fitted) EXPECT_TRUE(std::isfinite(v));
  }
}

// With the diagonal requested the build leaves the scratch vertex values zero
// and fills the diagonal of the interpolated operator.
TEST(BuildAndFit, DiagonalRequest) {
  fit_context ctx;
  const data_set s = make_data(100, 2, 12);
  make_engine(ctx, s, 0.5, 1, 0, 0.1);
  std::vector<double> diagonal(static_cast<size_t>(s.n), -7.0);
  build(ctx, s, &diagonal);
  engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  for (int i = 1; i <= e.nv; ++i)
    for (int t = 0; t <= 2; ++t) EXPECT_EQ(e.vertex_diag(t, i), 0.0);
  double trace = 0;
  for (double v : diagonal) {
    EXPECT_GT(v, 0.0);
    EXPECT_LT(v, 1.0);
    trace += v;
  }
  // A local linear fit over half the data has a few equivalent parameters.
  EXPECT_GT(trace, 3.0);
  EXPECT_LT(trace, 15.0);
}

// More than eight predictors: code 101 and no tree; the vectors still say
// that nothing was fitted, so the surface and the operator entries refuse
// them, and a requested diagonal is NaN.
TEST(BuildAndFit, MoreThanEightPredictorsBuildsNothing) {
  fit_context ctx;
  const data_set s = make_data(30, 9, 4);
  make_engine(ctx, s, 0.9, 1, 0, 0.2);
  std::vector<double> diagonal(static_cast<size_t>(s.n), 0.0);
  ctx.log.clear();
  EXPECT_EQ(build(ctx, s, &diagonal), tree_tables::roomy);
  EXPECT_EQ(ctx.log.error_count(101), 1);
  EXPECT_EQ(ctx.vectors.iv()(islot::engine_state), state_parameters_set);
  EXPECT_EQ(ctx.vectors.iv()(islot::cell_count), 0);
  EXPECT_EQ(ctx.vectors.iv()(islot::vertex_count), 0);
  for (double v : diagonal) EXPECT_TRUE(std::isnan(v));
  std::vector<double> values(static_cast<size_t>(s.n), -7.0);
  EXPECT_EQ(evaluate_surface(ctx, s.n, s.xm(), vec1<double>(values.data(), s.n)), surface_without_tree);
}

}  // namespace
}  // namespace quarvel
