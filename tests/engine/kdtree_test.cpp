#include "engine/kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/machine.h"
#include "support/tree_build.h"
#include "engine/context.h"

namespace quarvel {
namespace {

using std::size_t;
using testing::tree_build;

double margin_of(double lo, double hi) {
  return 0.005 * std::max(hi - lo, 1e-10 * std::max(std::fabs(lo), std::fabs(hi)) + 1e-300);
}

// A tiny but genuine range keeps a box of its own size (0.5 % of it on
// each side), at any magnitude down to 1e-290.
TEST(BoxCorners, TinyRangeKeepsItsOwnSize) {
  for (double range : {1e-20, 1e-40, 1e-150, 1e-290}) {
    const std::vector<double> x = {0.0, range, 0.5 * range, 0.25 * range};
    tree_build t(1, x);
    t.box();
    SCOPED_TRACE(range);
    EXPECT_DOUBLE_EQ(t.vc(1, 1), -0.005 * range);
    EXPECT_DOUBLE_EQ(t.vc(2, 1), 1.005 * range);
  }
}

TEST(BoxCorners, ExtremesWidenedAndCornersInBitOrder) {
  // Three predictors: a range, a single repeated value, and zero.
  const std::vector<double> x = {2.0, -1.0, 4.0, 5.0, 7.0, 7.0, 7.0, 7.0, 0.0, 0.0, 0.0, 0.0};
  tree_build t(3, x);
  t.box();
  const double lo[3] = {-1.0, 7.0, 0.0}, hi[3] = {5.0, 7.0, 0.0};
  for (int k = 1; k <= 3; ++k) {
    const double m = margin_of(lo[k - 1], hi[k - 1]);
    EXPECT_GT(m, 0.0);
    EXPECT_EQ(t.vc(1, k), lo[k - 1] - m);
    EXPECT_EQ(t.vc(8, k), hi[k - 1] + m);
    EXPECT_LT(t.vc(1, k), t.vc(8, k));
  }
  EXPECT_EQ(t.vc(1, 1), -1.03);
  // Corner q has predictor k at the upper bound when bit k-1 of q-1 is set.
  for (int q = 1; q <= 8; ++q)
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(t.vc(q, k), ((q - 1) >> (k - 1)) & 1 ? t.vc(8, k) : t.vc(1, k));
}

TEST(CellSpread, RangeOverTheCellsPositions) {
  const std::vector<double> x = {1, 9, 4, 6, 2, /* k = 2 */ 10, 10, 30, -5, 0};
  const std::vector<int> perm = {5, 3, 1, 4, 2};
  std::vector<double> spread(2, -1.0);
  cell_spread(2, 4, 2, mat1<const double>(x.data(), 5, 2), vec1<const int>(perm.data(), 5),
              vec1<double>(spread.data(), 2));
  // Positions 2..4 hold observations 3, 1, 4.
  EXPECT_EQ(spread[0], 6.0 - 1.0);
  EXPECT_EQ(spread[1], 30.0 - (-5.0));
  cell_spread(1, 1, 1, mat1<const double>(x.data(), 5, 2), vec1<const int>(perm.data(), 5),
              vec1<double>(spread.data(), 2));
  EXPECT_EQ(spread[0], 0.0);
}

// One predictor, x = 1..10 (in order and shuffled), under different leaf
// sizes, diameter floors and capacities.  With distinct values each cut is
// the median value of its cell whatever the arrangement, so the cuts and
// vertices are known by hand.
TEST(SplitCells, OnePredictorWorkedCases) {
  fit_context ctx;
  const double leaf = -1.0;
  const double box_lo = 1.0 - 0.045, box_hi = 10.0 + 0.045;
  const struct {
    const char* name;
    int leaf_size;
    double floor;
    int V, C;
    std::vector<double> cuts;      // per cell; `leaf` for a leaf
    std::vector<double> vertices;  // coordinates in creation order
  } cases[] = {
      {"leaf size 1",
       1,
       0.0,
       0,
       0,
       {5, 3, 8, 2, 4, 7, 9, 1, leaf, leaf, leaf, 6, leaf, leaf, leaf, leaf, leaf, leaf, leaf},
       {box_lo, box_hi, 5, 3, 8, 2, 4, 7, 9, 1, 6}},
      {"leaf size 5", 5, 0.0, 0, 0, {5, leaf, leaf}, {box_lo, box_hi, 5}},
      {"leaf size 10", 10, 0.0, 0, 0, {leaf}, {box_lo, box_hi}},
      // Absolute floor 4.5: [box_lo, 5] is 4.045 wide, [5, box_hi] 5.045.
      {"diameter floor", 1, 4.5 / (box_hi - box_lo), 0, 0, {5, leaf, 8, leaf, leaf}, {box_lo, box_hi, 5, 8}},
      // Five cells: the third cannot be cut (5 < 5 + 2).
      {"cell capacity 5", 1, 0.0, 0, 5, {5, 3, leaf, leaf, leaf}, {box_lo, box_hi, 5, 3}},
      {"cell capacity 4", 1, 0.0, 0, 4, {5, leaf, leaf}, {box_lo, box_hi, 5}},
      // One vertex per cut; the second cut would make four of three.
      {"vertex capacity 3", 1, 0.0, 3, 0, {5, leaf, leaf}, {box_lo, box_hi, 5}},
      {"vertex capacity 2", 1, 0.0, 2, 0, {leaf}, {box_lo, box_hi}},
  };
  const std::vector<std::vector<double>> orders = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {7, 3, 10, 1, 5, 9, 2, 8, 4, 6}};
  for (const auto& c : cases) {
    for (const auto& xs : orders) {
      tree_build t(1, xs, c.V, c.C);
      t.build(c.leaf_size, c.floor);
      SCOPED_TRACE(std::string(c.name) + (xs[0] == 1 ? ", sorted" : ", shuffled"));
      EXPECT_TRUE(t.ctx.log.entries().empty());
      ASSERT_EQ(t.nc, static_cast<int>(c.cuts.size()));
      for (int p = 1; p <= t.nc; ++p) {
        if (c.cuts[static_cast<size_t>(p - 1)] == leaf) {
          EXPECT_EQ(t.sd(p), 0) << "cell " << p;
        } else {
          EXPECT_EQ(t.sd(p), 1) << "cell " << p;
          EXPECT_EQ(t.sv(p), c.cuts[static_cast<size_t>(p - 1)]) << "cell " << p;
        }
      }
      ASSERT_EQ(t.nv, static_cast<int>(c.vertices.size()));
      for (int i = 1; i <= t.nv; ++i) EXPECT_NEAR(t.vc(i, 1), c.vertices[static_cast<size_t>(i - 1)], 1e-12);
    }
  }
}

// The root cut of x = 1..10 at t = 5: cell 2 takes positions 1..5 (values
// 1..5), cell 3 positions 6..10, the new vertex 3 records the root.
TEST(SplitCells, RootCutRangesAndOrigins) {
  tree_build t(1, {7, 3, 10, 1, 5, 9, 2, 8, 4, 6});
  t.build(5);
  EXPECT_EQ(t.lo(1), 2);
  EXPECT_EQ(t.up(1), 3);
  EXPECT_EQ(t.lo(2), 1);
  EXPECT_EQ(t.up(2), 5);
  EXPECT_EQ(t.lo(3), 6);
  EXPECT_EQ(t.up(3), 10);
  for (int s = 1; s <= 10; ++s) EXPECT_EQ(t.xa(t.perm(s), 1) <= 5.0, s <= 5);
  EXPECT_EQ(t.vertex_origin[2], 1);
  // Corner lists: lower child [box_lo, t], upper child [t, box_hi].
  EXPECT_EQ(t.cv(1, 2), 1);
  EXPECT_EQ(t.cv(2, 2), 3);
  EXPECT_EQ(t.cv(1, 3), 3);
  EXPECT_EQ(t.cv(2, 3), 2);
}

// All observations equal to c: every spread is 0, predictor 1 is cut, the
// cut position walks down to 1 and the root splits into {position 1} and the
// rest; the rest would be cut at its own lower bound and stays a leaf.
TEST(SplitCells, AllObservationsEqual) {
  for (double c : {3.0, 0.0, -250.5}) {
    const int n = 7;
    std::vector<double> x(static_cast<size_t>(2 * n), c);
    tree_build t(2, x);
    t.build(2);
    SCOPED_TRACE(c);
    const double m = 0.005 * (1e-10 * std::fabs(c) + 1e-300);
    for (int k = 1; k <= 2; ++k) {
      EXPECT_EQ(t.vc(1, k), c - m);
      EXPECT_EQ(t.vc(4, k), c + m);
    }
    ASSERT_EQ(t.nc, 3);
    EXPECT_EQ(t.sd(1), 1);
    EXPECT_EQ(t.sv(1), c);
    EXPECT_EQ(t.sd(2), 0);
    EXPECT_EQ(t.sd(3), 0);
    EXPECT_EQ(t.lo(2), 1);
    EXPECT_EQ(t.up(2), 1);
    EXPECT_EQ(t.lo(3), 2);
    EXPECT_EQ(t.up(3), n);
    ASSERT_EQ(t.nv, 6);
    EXPECT_EQ(t.vc(5, 1), c);
    EXPECT_EQ(t.vc(5, 2), c - m);
    EXPECT_EQ(t.vc(6, 1), c);
    EXPECT_EQ(t.vc(6, 2), c + m);
  }
}

// Ties at the median are split by value: the lower child takes the values
// below the median and one equal to it, whatever order the selection left
// them in; a median on the cell's lower bound cuts at the next value.
TEST(SplitCells, TiesAtTheCut) {
  {
    tree_build t(1, {1, 2, 2, 2, 2, 3, 4, 5});
    t.build(7);
    ASSERT_EQ(t.nc, 3);
    EXPECT_EQ(t.sv(1), 2.0);
    EXPECT_EQ(t.up(2), 2);
    EXPECT_EQ(t.lo(3), 3);
    EXPECT_EQ(t.xa(t.perm(1), 1), 1.0);
    EXPECT_EQ(t.xa(t.perm(2), 1), 2.0);
  }
  {
    // Four equal values and a larger one: the root keeps one 2 below its cut
    // at 2; the rest has its median on its lower bound 2 and is cut at 3,
    // all three 2s below (nothing would be left above with one 3 below).
    tree_build t(1, {2, 2, 3, 2, 2});
    t.build(1);
    ASSERT_EQ(t.nc, 5);
    EXPECT_EQ(t.sv(1), 2.0);
    EXPECT_EQ(t.up(2), 1);
    EXPECT_EQ(t.xa(t.perm(1), 1), 2.0);
    EXPECT_EQ(t.sd(3), 1);
    EXPECT_EQ(t.sv(3), 3.0);
    EXPECT_EQ(t.up(4) - t.lo(4) + 1, 3);
    EXPECT_EQ(t.xa(t.perm(5), 1), 3.0);
  }
}

// The same tied values in every order give the same tree, with the same
// observations in every leaf.
TEST(SplitCells, TiedCutsDoNotDependOnTheOrderOfTheRows) {
  std::mt19937 gen(5);
  std::vector<double> x(120);
  for (double& v : x) v = std::uniform_int_distribution<int>(0, 4)(gen);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<int> order(60);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), gen);
    std::vector<double> permuted(120);
    for (int i = 0; i < 60; ++i) {
      permuted[static_cast<size_t>(i)] = x[static_cast<size_t>(order[static_cast<size_t>(i)])];
      permuted[static_cast<size_t>(60 + i)] = x[static_cast<size_t>(60 + order[static_cast<size_t>(i)])];
    }
    tree_build a(2, x), b(2, permuted);
    a.build(3);
    b.build(3);
    ASSERT_EQ(a.nc, b.nc);
    ASSERT_EQ(a.nv, b.nv);
    for (int p = 1; p <= a.nc; ++p) {
      EXPECT_EQ(a.sd(p), b.sd(p)) << "cell " << p;
      EXPECT_EQ(a.sv(p), b.sv(p)) << "cell " << p;
      if (a.sd(p) != 0) continue;
      // A leaf holds the same observations, as (x1, x2) pairs.
      std::vector<std::pair<double, double>> in_a, in_b;
      for (int s = a.lo(p); s <= a.up(p); ++s) in_a.emplace_back(a.xa(a.perm(s), 1), a.xa(a.perm(s), 2));
      for (int s = b.lo(p); s <= b.up(p); ++s) in_b.emplace_back(b.xa(b.perm(s), 1), b.xa(b.perm(s), 2));
      std::sort(in_a.begin(), in_a.end());
      std::sort(in_b.begin(), in_b.end());
      EXPECT_EQ(in_a, in_b) << "leaf " << p;
    }
  }
}

// A median on the cell's own bound (here the box is set by hand to end
// exactly at the data) cuts at the nearest value inside the bounds; with no
// such value, or none strictly inside, the cell stays a leaf.
TEST(SplitCells, MedianOnTheCellBound) {
  const struct {
    std::vector<double> x;
    double box_lo, box_hi;
    double cut;  // 0: a leaf
    int lower;   // observations of the lower child
  } cases[] = {
      {{1, 5, 5}, 0.0, 5.0, 1.0, 1},        // median on the upper bound: cut at the value below
      {{1, 1, 5}, 1.0, 6.0, 5.0, 2},        // on the lower bound: cut at the value above, the 5 alone above
      {{4, 4, 4, 4, 9}, 4.0, 9.5, 9.0, 4},  //
      {{5, 5, 5}, 5.0, 6.0, 0.0, 0},        // nothing inside
      {{1, 5, 5}, 1.0, 5.0, 0.0, 0},        // the value below is the other bound
  };
  for (const auto& c : cases) {
    tree_build t(1, c.x);
    t.vertex_coord[0] = c.box_lo;
    t.vertex_coord[1] = c.box_hi;
    t.split_from_root(1);
    if (c.cut == 0.0) {
      EXPECT_EQ(t.nc, 1);
      EXPECT_EQ(t.nv, 2);
      EXPECT_EQ(t.sd(1), 0);
      EXPECT_EQ(t.lo(1), 1);
      EXPECT_EQ(t.up(1), static_cast<int>(c.x.size()));
    } else {
      ASSERT_GE(t.nc, 3);
      EXPECT_EQ(t.sd(1), 1);
      EXPECT_EQ(t.sv(1), c.cut);
      EXPECT_EQ(t.up(2) - t.lo(2) + 1, c.lower);
    }
  }
}

// x1 = 1..8 splits at 4; both halves are then cut in x2 at 2, and the
// second of these cuts reuses the vertex (4, 2) made by the first.
TEST(SplitCells, NeighbouringCutsShareTheirVertex) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, /* x2 */ 0, 2, 4, 6, 6, 0, 4, 2};
  tree_build t(2, x);
  t.build(2);
  ASSERT_EQ(t.nc, 7);
  EXPECT_EQ(t.sd(1), 1);
  EXPECT_EQ(t.sv(1), 4.0);
  EXPECT_EQ(t.sd(2), 2);
  EXPECT_EQ(t.sv(2), 2.0);
  EXPECT_EQ(t.sd(3), 2);
  EXPECT_EQ(t.sv(3), 2.0);
  ASSERT_EQ(t.nv, 9);
  const double l1 = t.vc(1, 1), h1 = t.vc(4, 1), l2 = t.vc(1, 2), h2 = t.vc(4, 2);
  const double expected[9][2] = {{l1, l2}, {h1, l2}, {l1, h2}, {h1, h2}, {4, l2}, {4, h2}, {l1, 2}, {4, 2}, {h1, 2}};
  for (int i = 1; i <= 9; ++i)
    for (int k = 1; k <= 2; ++k) EXPECT_EQ(t.vc(i, k), expected[i - 1][k - 1]) << "vertex " << i;
  EXPECT_EQ(std::vector<int>(t.vertex_origin.begin(), t.vertex_origin.begin() + 9),
            std::vector<int>({0, 0, 0, 0, 1, 1, 2, 2, 3}));
  const int corner_lists[7][4] = {{1, 2, 3, 4}, {1, 5, 3, 6}, {5, 2, 6, 4}, {1, 5, 7, 8},
                                  {7, 8, 3, 6}, {5, 2, 8, 9}, {8, 9, 6, 4}};
  for (int p = 1; p <= 7; ++p)
    for (int q = 1; q <= 4; ++q) EXPECT_EQ(t.cv(q, p), corner_lists[p - 1][q - 1]) << "cell " << p;
}

// The vertex table must have room for nq/2 new vertices before a cut, even
// when the cut would reuse some of them.
TEST(SplitCells, VertexCapacityIsCheckedForHalfTheCorners) {
  fit_context ctx;
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 4, 6, 6, 0, 4, 2};
  const struct { int V, nc, nv; } cases[] = {{5, 1, 4}, {6, 3, 6}, {7, 3, 6}, {8, 5, 8}, {9, 5, 8}, {10, 7, 9}};
  for (const auto& c : cases) {
    tree_build t(2, x, c.V);
    t.build(2);
    EXPECT_EQ(t.nc, c.nc) << "capacity " << c.V;
    EXPECT_EQ(t.nv, c.nv) << "capacity " << c.V;
    EXPECT_TRUE(t.ctx.log.entries().empty());
  }
}

// The tables split_cell_vertices reads and writes: V vertices of d
// coordinates (all `fill` at first), their origins, and the corner lists of
// the cut cell `cell` (the parent's corners given) and of its children, the
// cells cell + 1 and cell + 2.
struct cut_tables {
  int d, V, nq, cell;
  std::vector<double> coord;
  std::vector<int> origin, corners, lower, upper;

  cut_tables(int d_, int V_, int cell_, const std::vector<int>& parent, std::vector<int> origins, double fill = 0.0)
      : d(d_), V(V_), nq(1 << d_), cell(cell_), coord(static_cast<size_t>(V_ * d_), fill), origin(std::move(origins)),
        corners(static_cast<size_t>(nq * (cell_ + 2)), 0), lower(static_cast<size_t>(cell_ + 2), 0),
        upper(static_cast<size_t>(cell_ + 2), 0) {
    for (int q = 1; q <= nq; ++q)
      corners[static_cast<size_t>((q - 1) + (cell - 1) * nq)] = parent[static_cast<size_t>(q - 1)];
    lower[static_cast<size_t>(cell - 1)] = cell + 1;
    upper[static_cast<size_t>(cell - 1)] = cell + 2;
  }
  double& x(int i, int k) { return coord[static_cast<size_t>((i - 1) + (k - 1) * V)]; }
  int split(diagnostics& log, int k, double t, int& nv) {
    engine_views e;
    e.d = d;
    e.nq = nq;
    e.vertex_capacity = V;
    e.vertex_coord = mat1<double>(coord.data(), V, d);
    e.vertex_origin = vec1<int>(origin.data(), static_cast<index_t>(origin.size()));
    e.cell_vertex = mat1<int>(corners.data(), nq, cell + 2);
    e.lower_child = vec1<int>(lower.data(), cell + 2);
    e.upper_child = vec1<int>(upper.data(), cell + 2);
    return split_cell_vertices(log, e, cell_cut{cell, k, t}, nv);
  }
  std::vector<int> corners_of(int c) const {
    return std::vector<int>(corners.begin() + (c - 1) * nq, corners.begin() + c * nq);
  }
};

// split_cell_vertices on its own: unit square cut at x1 = 0.5 with room for
// only one of the two new vertices.  The other is reported and not written;
// the children keep the parent's corners in its place.
TEST(SplitCellVertices, RefusesAVertexPastTheCapacity) {
  fit_context ctx;
  const int V = 5;
  cut_tables c(2, V, 1, {1, 2, 3, 4}, std::vector<int>(static_cast<size_t>(V), 0), -9.0);
  const double square[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 2; ++k) c.x(i + 1, k + 1) = square[i][k];
  int nv = 4;
  ctx.log.clear();
  const int refused = c.split(ctx.log, 1, 0.5, nv);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(ctx.log.error_count(180), 1);
  EXPECT_EQ(nv, 5);
  EXPECT_EQ(c.x(5, 1), 0.5);
  EXPECT_EQ(c.x(5, 2), 0.0);
  EXPECT_EQ(c.origin[4], 1);
  EXPECT_EQ(c.corners_of(2), std::vector<int>({1, 5, 3, 4}));
  EXPECT_EQ(c.corners_of(3), std::vector<int>({5, 2, 3, 4}));
}

// With the origin array switched off (a single -1) nothing is recorded; an
// existing vertex with exactly the candidate's coordinates is reused.
TEST(SplitCellVertices, ReuseAndDisabledOrigins) {
  fit_context ctx;
  // Square corners, then (0.5, 1) as if made by a neighbour's cut.
  cut_tables c(2, 8, 3, {1, 2, 3, 4}, {-1});
  const double pts[5][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 1}};
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 2; ++k) c.x(i + 1, k + 1) = pts[i][k];
  int nv = 5;
  ctx.log.clear();
  EXPECT_EQ(c.split(ctx.log, 1, 0.5, nv), 0);
  EXPECT_TRUE(ctx.log.entries().empty());
  EXPECT_EQ(nv, 6);
  EXPECT_EQ(c.origin, std::vector<int>({-1}));
  EXPECT_EQ(c.x(6, 1), 0.5);
  EXPECT_EQ(c.x(6, 2), 0.0);
  EXPECT_EQ(c.corners_of(4), std::vector<int>({1, 6, 3, 5}));
  EXPECT_EQ(c.corners_of(5), std::vector<int>({6, 2, 5, 4}));
  // Cutting a cell in its middle predictor (d = 3, k = 2): four candidates,
  // numbered with the corner bits below k outer and above k inner.
  cut_tables c3(3, 16, 1, {1, 2, 3, 4, 5, 6, 7, 8}, std::vector<int>(16, 0));
  for (int q = 1; q <= 8; ++q)
    for (int k = 1; k <= 3; ++k) c3.x(q, k) = ((q - 1) >> (k - 1)) & 1;
  int nv3 = 8;
  c3.split(ctx.log, 2, 0.25, nv3);
  ASSERT_EQ(nv3, 12);
  const double made[4][3] = {{0, 0.25, 0}, {0, 0.25, 1}, {1, 0.25, 0}, {1, 0.25, 1}};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c3.x(9 + i, k + 1), made[i][k]) << "vertex " << 9 + i;
  EXPECT_EQ(c3.corners_of(2), std::vector<int>({1, 2, 9, 11, 5, 6, 10, 12}));
  EXPECT_EQ(c3.corners_of(3), std::vector<int>({9, 11, 3, 4, 10, 12, 7, 8}));
}

// Structural checks of a finished tree that do not depend on how the
// selection arranged the observations.
void check_tree(const tree_build& t, int leaf_size, int distance_dims) {
  const int d = t.d, nq = t.nq;
  ASSERT_GE(t.nc, 1);
  ASSERT_LE(t.nc, t.C);
  ASSERT_LE(t.nv, t.V);
  // The permutation still holds every observation once.
  std::vector<int> seen(static_cast<size_t>(t.n), 0);
  for (int s = 1; s <= t.n; ++s) ++seen[static_cast<size_t>(t.perm(s) - 1)];
  EXPECT_EQ(seen, std::vector<int>(static_cast<size_t>(t.n), 1));

  // Boxes by recursion from the root box and the cuts; positions by
  // recursion from the leaves.
  std::vector<std::vector<double>> lo(static_cast<size_t>(t.nc + 1)), hi(static_cast<size_t>(t.nc + 1));
  std::vector<int> first(static_cast<size_t>(t.nc + 1)), last(static_cast<size_t>(t.nc + 1));
  for (int k = 1; k <= d; ++k) {
    lo[1].push_back(t.vc(1, k));
    hi[1].push_back(t.vc(nq, k));
  }
  int next_child = 2;
  for (int p = 1; p <= t.nc; ++p) {
    const int k = t.sd(p);
    if (k == 0) continue;
    ASSERT_GE(k, 1);
    ASSERT_LE(k, distance_dims);
    // Children in pairs, lower first, in the order of their parents.
    ASSERT_EQ(t.lo(p), next_child) << "cell " << p;
    ASSERT_EQ(t.up(p), next_child + 1) << "cell " << p;
    next_child += 2;
    const double v = t.sv(p);
    EXPECT_LT(lo[static_cast<size_t>(p)][static_cast<size_t>(k - 1)], v);
    EXPECT_LT(v, hi[static_cast<size_t>(p)][static_cast<size_t>(k - 1)]);
    lo[static_cast<size_t>(t.lo(p))] = hi[static_cast<size_t>(t.lo(p))] = lo[static_cast<size_t>(p)];
    hi[static_cast<size_t>(t.lo(p))] = hi[static_cast<size_t>(p)];
    hi[static_cast<size_t>(t.lo(p))][static_cast<size_t>(k - 1)] = v;
    lo[static_cast<size_t>(t.up(p))] = lo[static_cast<size_t>(p)];
    hi[static_cast<size_t>(t.up(p))] = hi[static_cast<size_t>(p)];
    lo[static_cast<size_t>(t.up(p))][static_cast<size_t>(k - 1)] = v;
  }
  EXPECT_EQ(next_child, t.nc + 1) << "cells that no cut created";
  for (int p = t.nc; p >= 1; --p) {
    if (t.sd(p) == 0) {
      first[static_cast<size_t>(p)] = t.lo(p);
      last[static_cast<size_t>(p)] = t.up(p);
    } else {
      EXPECT_EQ(last[static_cast<size_t>(t.lo(p))] + 1, first[static_cast<size_t>(t.up(p))]) << "cell " << p;
      first[static_cast<size_t>(p)] = first[static_cast<size_t>(t.lo(p))];
      last[static_cast<size_t>(p)] = last[static_cast<size_t>(t.up(p))];
    }
  }
  EXPECT_EQ(first[1], 1);
  EXPECT_EQ(last[1], t.n);

  std::vector<int> used(static_cast<size_t>(t.nv + 1), 0);
  for (int p = 1; p <= t.nc; ++p) {
    const size_t pp = static_cast<size_t>(p);
    // Every corner names the vertex at the cell's bounds.
    for (int q = 1; q <= nq; ++q) {
      const int v = t.cv(q, p);
      ASSERT_GE(v, 1);
      ASSERT_LE(v, t.nv);
      used[static_cast<size_t>(v)] = 1;
      for (int k = 1; k <= d; ++k)
        EXPECT_EQ(t.vc(v, k),
                  ((q - 1) >> (k - 1)) & 1 ? hi[pp][static_cast<size_t>(k - 1)] : lo[pp][static_cast<size_t>(k - 1)])
            << "cell " << p << " corner " << q;
    }
    // Every observation lies in the closed box of its cell.
    for (int s = first[pp]; s <= last[pp]; ++s)
      for (int k = 1; k <= d; ++k) {
        EXPECT_GE(t.xa(t.perm(s), k), lo[pp][static_cast<size_t>(k - 1)]);
        EXPECT_LE(t.xa(t.perm(s), k), hi[pp][static_cast<size_t>(k - 1)]);
      }
    // The cut predictor has the largest spread (the first on ties) and the
    // cut is the order statistic at the middle position of the cell, or, when
    // that lies on a bound of the cell, the nearest value inside it; the
    // lower child holds the values below the cut and one at it (none at it
    // when nothing would be left above).  A leaf with too many observations
    // has no such cut strictly inside its bounds with two nonempty children.
    const int count = last[pp] - first[pp] + 1;
    if (count <= leaf_size) {
      EXPECT_EQ(t.sd(p), 0) << "cell " << p;
      continue;
    }
    std::vector<double> spread;
    for (int k = 1; k <= distance_dims; ++k) {
      double a = std::numeric_limits<double>::infinity(), b = -a;
      for (int s = first[pp]; s <= last[pp]; ++s) {
        a = std::min(a, t.xa(t.perm(s), k));
        b = std::max(b, t.xa(t.perm(s), k));
      }
      spread.push_back(b - a);
    }
    const int k = static_cast<int>(std::max_element(spread.begin(), spread.end()) - spread.begin()) + 1;
    std::vector<double> values;
    for (int s = first[pp]; s <= last[pp]; ++s) values.push_back(t.xa(t.perm(s), k));
    std::sort(values.begin(), values.end());
    const double median = values[static_cast<size_t>((first[pp] + last[pp]) / 2 - first[pp])];
    const double cell_lo = lo[pp][static_cast<size_t>(k - 1)], cell_hi = hi[pp][static_cast<size_t>(k - 1)];
    double cut = median;
    bool cuttable = true;
    if (median == cell_lo) {
      const auto above = std::upper_bound(values.begin(), values.end(), median);
      cuttable = above != values.end();
      if (cuttable) cut = *above;
    } else if (median == cell_hi) {
      const auto at = std::lower_bound(values.begin(), values.end(), median);
      cuttable = at != values.begin();
      if (cuttable) cut = *(at - 1);
    }
    cuttable = cuttable && cell_lo < cut && cut < cell_hi;
    const int below = static_cast<int>(std::lower_bound(values.begin(), values.end(), cut) - values.begin());
    const bool tied = median == cell_lo || median == cell_hi ||
                      std::count(values.begin(), values.end(), median) > 1;
    // Without ties the median's own observation goes below (a cell of one
    // observation, with a leaf size of 0, is cut into it and nothing).
    const int expected_lower = !tied || below + 1 < count ? below + 1 : below;
    cuttable = cuttable && (!tied || (expected_lower >= 1 && expected_lower < count));
    if (t.sd(p) != 0) {
      EXPECT_EQ(t.sd(p), k) << "cell " << p;
      EXPECT_TRUE(cuttable) << "cell " << p;
      EXPECT_EQ(t.sv(p), cut) << "cell " << p;
      EXPECT_EQ(last[static_cast<size_t>(t.lo(p))] - first[pp] + 1, expected_lower) << "cell " << p;
    } else if (t.nc + 2 <= t.C && t.nv + nq / 2 <= t.V) {
      EXPECT_FALSE(cuttable) << "leaf " << p << " of " << count << " observations could have been cut";
    }
  }
  // No two vertices coincide; every vertex is a corner of some cell; each
  // vertex made by a cut lies on that cut, and origins follow creation.
  for (int i = 1; i <= t.nv; ++i) {
    EXPECT_EQ(used[static_cast<size_t>(i)], 1) << "vertex " << i;
    for (int j = 1; j < i; ++j) {
      bool same = true;
      for (int k = 1; k <= d; ++k) same = same && t.vc(i, k) == t.vc(j, k);
      EXPECT_FALSE(same) << "vertices " << j << " and " << i;
    }
    const int o = t.vertex_origin[static_cast<size_t>(i - 1)];
    if (i <= nq) {
      EXPECT_EQ(o, 0);
    } else {
      ASSERT_GE(o, 1);
      ASSERT_NE(t.sd(o), 0);
      EXPECT_EQ(t.vc(i, t.sd(o)), t.sv(o)) << "vertex " << i;
      EXPECT_GE(o, t.vertex_origin[static_cast<size_t>(i - 2)]);
    }
  }
}

struct random_case {
  const char* name;
  int d, n, leaf_size, levels;  // levels: 0 for continuous values, else values per predictor
  int distance_dims;            // -1 for all
};

class SplitCellsRandom : public ::testing::TestWithParam<random_case> {};

TEST_P(SplitCellsRandom, TreeInvariants) {
  fit_context ctx;
  const random_case c = GetParam();
  std::mt19937 gen(1000 + c.d * 31 + c.n);
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<double> x(static_cast<size_t>(c.n * c.d));
    for (int k = 0; k < c.d; ++k) {
      const double scale = std::ldexp(1.0, 3 * k - 4);
      for (int i = 0; i < c.n; ++i) {
        const double u = c.levels > 0 ? std::uniform_int_distribution<int>(0, c.levels - 1)(gen)
                                      : std::normal_distribution<double>(0.0, 1.0)(gen);
        x[static_cast<size_t>(i + k * c.n)] = scale * u;
      }
    }
    tree_build t(c.d, x);
    const int dd = c.distance_dims < 0 ? c.d : c.distance_dims;
    t.build(c.leaf_size, 0.0, dd);
    SCOPED_TRACE(trial);
    EXPECT_TRUE(t.ctx.log.entries().empty());
    check_tree(t, c.leaf_size, dd);
  }
}

const random_case random_cases[] = {
    {"d1_continuous", 1, 300, 3, 0, -1},        {"d1_ties", 1, 300, 3, 7, -1},
    {"d2_continuous", 2, 500, 5, 0, -1},        {"d2_ties", 2, 500, 4, 5, -1},
    {"d3_continuous", 3, 400, 10, 0, -1},       {"d3_ties", 3, 400, 2, 3, -1},
    {"d4_continuous", 4, 250, 6, 0, -1},        {"d4_ties", 4, 250, 1, 4, -1},
    {"d3_two_cut_predictors", 3, 300, 5, 0, 2}, {"d2_one_value", 2, 50, 4, 1, -1},
    {"d4_tight_capacity", 4, 200, 1, 0, -1},
};
INSTANTIATE_TEST_SUITE_P(Cases, SplitCellsRandom, ::testing::ValuesIn(random_cases),
                         [](const ::testing::TestParamInfo<random_case>& i) { return std::string(i.param.name); });

// Two real data sets with heavily tied predictors: the El Nino grid (year
// 1950..2010 by month 1..12, NOAA sea surface temperatures) and Brownlee's
// stack loss plant data (air flow, water temperature, acid concentration).
TEST(SplitCells, RealTiedPredictors) {
  std::vector<double> grid;
  for (int k = 0; k < 2; ++k)
    for (int year = 1950; year <= 2010; ++year)
      for (int month = 1; month <= 12; ++month) grid.push_back(k == 0 ? year : month);
  tree_build g(2, grid);
  g.build(static_cast<int>(std::floor(732 * 0.2 * 0.75)) / 10);
  check_tree(g, static_cast<int>(std::floor(732 * 0.2 * 0.75)) / 10, 2);
  EXPECT_GT(g.nc, 1);

  const std::vector<double> stackloss = {
      80, 80, 75, 62, 62, 62, 62, 62, 58, 58, 58, 58, 58, 58, 50, 50, 50, 50, 50, 56, 70,   // air flow
      27, 27, 25, 24, 22, 23, 24, 24, 23, 18, 18, 17, 18, 19, 18, 18, 19, 19, 20, 20, 20,   // water temperature
      89, 88, 90, 87, 87, 87, 93, 93, 87, 80, 89, 88, 82, 93, 89, 86, 72, 79, 80, 82, 91};  // acid concentration
  for (int leaf_size : {0, 1, 3}) {
    tree_build s(3, stackloss);
    s.build(leaf_size);
    check_tree(s, leaf_size, 3);
    EXPECT_GT(s.nc, 1);
  }
}

}  // namespace
}  // namespace quarvel
