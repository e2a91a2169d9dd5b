#include "engine/interpolate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/machine.h"
#include "engine/workspace.h"
#include "engine/context.h"

namespace quarvel {
namespace {

// A k-d tree laid out by hand in the engine's format.  Cells are cut one at a
// time; the corners of each child are looked up by their coordinates (exact
// match) or appended as new vertices, so vertices 1..2^d are the box corners
// in corner order.  Each cell's box is kept on the side for the tests.
struct hand_tree {
  // What the evaluations (eval) report.
  mutable diagnostics log;
  int d, nq, cell_capacity, vertex_capacity;
  int nc = 1, nv = 0;
  std::vector<int> split_dim, lower_child, upper_child, cell_vertex;
  std::vector<double> split_value, vertex_coord, vertex_value;
  std::vector<std::vector<double>> box_lo, box_hi;  // per cell, 0-based

  hand_tree(int dims, std::vector<double> lo, std::vector<double> hi, int capacity = 128)
      : d(dims),
        nq(1 << dims),
        cell_capacity(capacity),
        vertex_capacity(capacity),
        split_dim(static_cast<size_t>(capacity), 0),
        lower_child(static_cast<size_t>(capacity), 0),
        upper_child(static_cast<size_t>(capacity), 0),
        cell_vertex(static_cast<size_t>(nq * capacity), 0),
        split_value(static_cast<size_t>(capacity), 0.0),
        vertex_coord(static_cast<size_t>(capacity * dims), 0.0),
        vertex_value(static_cast<size_t>((dims + 1) * capacity), 0.0),
        box_lo(static_cast<size_t>(capacity)),
        box_hi(static_cast<size_t>(capacity)) {
    box_lo[0] = std::move(lo);
    box_hi[0] = std::move(hi);
    set_corners(1);
  }

  double& coord(int v, int k) { return vertex_coord[static_cast<size_t>((v - 1) + (k - 1) * vertex_capacity)]; }
  double& value(int t, int v) { return vertex_value[static_cast<size_t>(t + (v - 1) * (d + 1))]; }
  int& corner(int q, int p) { return cell_vertex[static_cast<size_t>((q - 1) + (p - 1) * nq)]; }
  double lo(int p, int k) const { return box_lo[static_cast<size_t>(p - 1)][static_cast<size_t>(k - 1)]; }
  double hi(int p, int k) const { return box_hi[static_cast<size_t>(p - 1)][static_cast<size_t>(k - 1)]; }

  // Appends a vertex without looking for an equal one.
  int add_vertex(const std::vector<double>& x) {
    ++nv;
    for (int k = 1; k <= d; ++k) coord(nv, k) = x[static_cast<size_t>(k - 1)];
    return nv;
  }
  int vertex_at(const std::vector<double>& x) {
    for (int v = 1; v <= nv; ++v) {
      bool same = true;
      for (int k = 1; k <= d && same; ++k) same = coord(v, k) == x[static_cast<size_t>(k - 1)];
      if (same) return v;
    }
    return add_vertex(x);
  }
  void set_corners(int p) {
    for (int q = 1; q <= nq; ++q) {
      std::vector<double> x(static_cast<size_t>(d));
      for (int k = 1; k <= d; ++k) x[static_cast<size_t>(k - 1)] = ((q - 1) >> (k - 1)) & 1 ? hi(p, k) : lo(p, k);
      corner(q, p) = vertex_at(x);
    }
  }
  // Cuts cell p along predictor k at t; returns (lower child, upper child).
  std::pair<int, int> cut(int p, int k, double t) {
    const int lower = ++nc, upper = ++nc;
    split_dim[static_cast<size_t>(p - 1)] = k;
    split_value[static_cast<size_t>(p - 1)] = t;
    lower_child[static_cast<size_t>(p - 1)] = lower;
    upper_child[static_cast<size_t>(p - 1)] = upper;
    box_lo[static_cast<size_t>(lower - 1)] = box_lo[static_cast<size_t>(p - 1)];
    box_hi[static_cast<size_t>(lower - 1)] = box_hi[static_cast<size_t>(p - 1)];
    box_hi[static_cast<size_t>(lower - 1)][static_cast<size_t>(k - 1)] = t;
    box_lo[static_cast<size_t>(upper - 1)] = box_lo[static_cast<size_t>(p - 1)];
    box_hi[static_cast<size_t>(upper - 1)] = box_hi[static_cast<size_t>(p - 1)];
    box_lo[static_cast<size_t>(upper - 1)][static_cast<size_t>(k - 1)] = t;
    set_corners(lower);
    set_corners(upper);
    return {lower, upper};
  }
  // Vertex values and slopes from a function and its gradient.
  using field = std::function<void(const std::vector<double>& x, std::vector<double>& value_and_gradient)>;
  void fill(const field& f) {
    std::vector<double> x(static_cast<size_t>(d)), g(static_cast<size_t>(d + 1));
    for (int v = 1; v <= nv; ++v) {
      for (int k = 1; k <= d; ++k) x[static_cast<size_t>(k - 1)] = coord(v, k);
      f(x, g);
      for (int t = 0; t <= d; ++t) value(t, v) = g[static_cast<size_t>(t)];
    }
  }

  tree_view view() const {
    return tree_view{d,
                     nq,
                     vec1<const int>(split_dim.data(), cell_capacity),
                     vec1<const double>(split_value.data(), cell_capacity),
                     vec1<const int>(lower_child.data(), cell_capacity),
                     vec1<const int>(upper_child.data(), cell_capacity),
                     mat1<const int>(cell_vertex.data(), nq, cell_capacity),
                     mat1<const double>(vertex_coord.data(), vertex_capacity, d)};
  }
  mat01<const double> values() const { return mat01<const double>(vertex_value.data(), d + 1, vertex_capacity); }

  double eval(const std::vector<double>& z) const {
    return interpolate_at(log, vec1<const double>(z.data(), d), view(), values());
  }
  // The leaf that holds z, found from the boxes (upper side on a cut).
  int leaf_of(const std::vector<double>& z) const {
    int p = 1;
    while (split_dim[static_cast<size_t>(p - 1)] != 0) {
      const int k = split_dim[static_cast<size_t>(p - 1)];
      p = z[static_cast<size_t>(k - 1)] >= split_value[static_cast<size_t>(p - 1)]
              ? upper_child[static_cast<size_t>(p - 1)]
              : lower_child[static_cast<size_t>(p - 1)];
    }
    return p;
  }
};

// Hermite basis written out independently of the library.
double phi0(double h) { return (1 - h) * (1 - h) * (1 + 2 * h); }
double phi1(double h) { return h * h * (3 - 2 * h); }
double psi0(double h) { return h * (1 - h) * (1 - h); }
double psi1(double h) { return h * h * (h - 1); }

// The one-dimensional cubic Hermite interpolant of g on [a, b] at x.
double hermite_1d(const std::function<double(double)>& g, const std::function<double(double)>& dg, double a, double b,
                  double x) {
  const double h = (x - a) / (b - a);
  return phi0(h) * g(a) + phi1(h) * g(b) + (b - a) * (psi0(h) * dg(a) + psi1(h) * dg(b));
}

// Sums of one cubic per predictor, with exact gradients: every tree must
// reproduce them exactly, at any point and whatever its refinements.
double cubic(int k, double x) {
  const double c[4][4] = {{0.5, -1.25, 0.75, 0.3}, {-2.0, 0.5, 1.5, -0.4}, {1.0, 2.0, -0.5, 0.2}, {0.1, 0.0, 0.0, 0.0}};
  const double* a = c[k - 1];
  return ((a[3] * x + a[2]) * x + a[1]) * x + a[0];
}
double cubic_slope(int k, double x) {
  const double c[4][4] = {{0.5, -1.25, 0.75, 0.3}, {-2.0, 0.5, 1.5, -0.4}, {1.0, 2.0, -0.5, 0.2}, {0.1, 0.0, 0.0, 0.0}};
  const double* a = c[k - 1];
  return (3 * a[3] * x + 2 * a[2]) * x + a[1];
}
double separable_cubic(const std::vector<double>& x) {
  double s = 0;
  for (size_t k = 0; k < x.size(); ++k) s += cubic(static_cast<int>(k) + 1, x[k]);
  return s;
}
void separable_cubic_field(const std::vector<double>& x, std::vector<double>& g) {
  g[0] = separable_cubic(x);
  for (size_t k = 0; k < x.size(); ++k) g[k + 1] = cubic_slope(static_cast<int>(k) + 1, x[k]);
}
void linear_field(const std::vector<double>& x, std::vector<double>& g) {
  const double c[4] = {0.25, 1.5, -2.0, 0.75};
  g[0] = c[0];
  for (size_t k = 0; k < x.size(); ++k) {
    g[0] += c[k + 1] * x[k];
    g[k + 1] = c[k + 1];
  }
}

// Two predictors on [0, 2]^2: the root is cut across `normal` at 1, and the
// child on the `fine_upper` side is cut again along the other predictor at
// 0.7, so the other child (the coarse leaf) has two neighbours across one of
// its edges and a hanging vertex in the middle of that edge.
struct refined_layout {
  const char* name;
  int normal;       // predictor across the refined edge of the coarse leaf
  bool fine_upper;  // the fine leaves lie above the cut
};
constexpr refined_layout refined_layouts[] = {
    {"FineOnTop", 2, true}, {"FineBelow", 2, false}, {"FineOnRight", 1, true}, {"FineOnLeft", 1, false}};

hand_tree make_refined(const refined_layout& r) {
  hand_tree t(2, {0.0, 0.0}, {2.0, 2.0});
  const auto root = t.cut(1, r.normal, 1.0);
  t.cut(r.fine_upper ? root.second : root.first, 3 - r.normal, 0.7);
  return t;
}

// A grid over [lo, hi]^d including the faces, the cut lines and points near them.
std::vector<std::vector<double>> grid(int d, double lo, double hi) {
  const std::vector<double> steps = {0.0, 0.1, 0.35, 0.5, 0.5 - 1e-9, 0.6, 0.9, 1.0};
  std::vector<std::vector<double>> pts(1);
  for (int k = 0; k < d; ++k) {
    std::vector<std::vector<double>> next;
    for (const auto& p : pts)
      for (double s : steps) {
        auto q = p;
        q.push_back(lo + s * (hi - lo));
        next.push_back(q);
      }
    pts.swap(next);
  }
  return pts;
}

// ---------------------------------------------------------------------------
// Exact reproduction: Hermite blending reproduces a cubic in each predictor
// (given exact values and slopes), and so linear functions, in every leaf.

struct reproduction_case {
  std::string name;
  std::function<hand_tree()> tree;
  void (*field)(const std::vector<double>&, std::vector<double>&);
  double (*expected)(const std::vector<double>&);
};

double linear_value(const std::vector<double>& x) {
  std::vector<double> g(x.size() + 1);
  linear_field(x, g);
  return g[0];
}

std::vector<reproduction_case> reproduction_cases() {
  std::vector<reproduction_case> cases;
  cases.push_back(
      {"OneLeafCubicD1", [] { return hand_tree(1, {-1.0}, {2.0}); }, separable_cubic_field, separable_cubic});
  cases.push_back({"CutCubicD1",
                   [] {
                     hand_tree t(1, {-1.0}, {2.0});
                     const auto c = t.cut(1, 1, 0.2);
                     t.cut(c.second, 1, 1.1);
                     t.cut(c.first, 1, -0.6);
                     return t;
                   },
                   separable_cubic_field, separable_cubic});
  for (const refined_layout& r : refined_layouts) {
    cases.push_back({std::string("SeparableCubic") + r.name, [r] { return make_refined(r); }, separable_cubic_field,
                     separable_cubic});
    cases.push_back({std::string("Linear") + r.name, [r] { return make_refined(r); }, linear_field, linear_value});
  }
  cases.push_back({"SeparableCubicD3",
                   [] {
                     hand_tree t(3, {-1.0, -1.0, -1.0}, {1.0, 1.0, 1.0});
                     const auto c = t.cut(1, 3, 0.25);
                     t.cut(c.first, 1, -0.5);
                     return t;
                   },
                   separable_cubic_field, separable_cubic});
  return cases;
}

void PrintTo(const reproduction_case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const refined_layout& r, std::ostream* os) { *os << r.name; }

class Reproduction : public ::testing::TestWithParam<reproduction_case> {};

TEST_P(Reproduction, EveryPointOfEveryLeaf) {
  const reproduction_case& c = GetParam();
  hand_tree t = c.tree();
  t.fill(c.field);
  t.log.clear();
  const double lo = t.box_lo[0][0], hi = t.box_hi[0][0];
  for (const auto& z : grid(t.d, lo, hi)) {
    const double want = c.expected(z);
    EXPECT_NEAR(t.eval(z), want, 1e-13 * (1 + std::fabs(want))) << "at " << ::testing::PrintToString(z);
  }
  EXPECT_TRUE(t.log.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Trees, Reproduction, ::testing::ValuesIn(reproduction_cases()),
                         [](const auto& info) { return info.param.name; });

// The weights the blend applies (interpolation_terms) applied to vertex
// values give the blend's value for any values: here random ones, at every
// point of the grid and just outside the box, with the hanging vertices of
// the refined layouts among the terms where the refinement uses them.
class BlendWeights : public ::testing::TestWithParam<reproduction_case> {};

TEST_P(BlendWeights, ReproduceTheBlendOfAnyVertexValues) {
  hand_tree t = GetParam().tree();
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (double& v : t.vertex_value) v = u(gen);
  std::vector<interpolation_term> terms;
  const double lo = t.box_lo[0][0], hi = t.box_hi[0][0];
  std::vector<std::vector<double>> points = grid(t.d, lo, hi);
  points.push_back(std::vector<double>(static_cast<size_t>(t.d), hi + 0.01 * (hi - lo)));
  t.log.clear();
  for (const auto& z : points) {
    const int count = interpolation_terms(vec1<const double>(z.data(), t.d), t.view(), terms);
    ASSERT_GE(static_cast<int>(terms.size()), count);
    double sum = 0.0, size = 0.0;
    for (int e = 0; e < count; ++e) {
      const interpolation_term& term = terms[static_cast<std::size_t>(e)];
      ASSERT_TRUE(term.vertex >= 1 && term.vertex <= t.nv && term.row >= 0 && term.row <= t.d);
      sum += term.weight * t.value(term.row, term.vertex);
      size += std::fabs(term.weight * t.value(term.row, term.vertex));
    }
    EXPECT_NEAR(sum, t.eval(z), 1e-14 * (1 + size)) << "at " << ::testing::PrintToString(z);
  }
  // The weights report nothing; the blends of t.eval report the point
  // outside the box.
  EXPECT_EQ(t.log.error_count(engine_code::point_outside_leaf), t.d);
  EXPECT_EQ(interpolation_terms(vec1<const double>(nullptr, 0), tree_view{}, terms), 0);
}

INSTANTIATE_TEST_SUITE_P(Trees, BlendWeights, ::testing::ValuesIn(reproduction_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Edge refinement for two predictors.  With a surface g(x_e) that depends
// only on the predictor e along the refined edge, the value in the coarse
// leaf is the blend, across the leaf, of the 1-D Hermite interpolants on its
// two edges: over the whole edge on the box side and over the part of the
// neighbour next to z on the refined side.  Leaves without a finer neighbour
// (all of them on the bounding box) use their own interval.  This also makes
// the surface continuous across the coarse/fine edge.

class EdgeRefinement : public ::testing::TestWithParam<refined_layout> {};

TEST_P(EdgeRefinement, MatchesOneDimensionalHermiteOnEachEdge) {
  const refined_layout r = GetParam();
  const int n = r.normal, e = 3 - r.normal;
  const auto g = [](double x) { return std::sin(3 * x) + 0.5 * x * x; };
  const auto dg = [](double x) { return 3 * std::cos(3 * x) + x; };
  hand_tree t = make_refined(r);
  t.fill([&](const std::vector<double>& x, std::vector<double>& v) {
    v[0] = g(x[static_cast<size_t>(e - 1)]);
    v[static_cast<size_t>(e)] = dg(x[static_cast<size_t>(e - 1)]);
    v[static_cast<size_t>(n)] = 0.0;
  });
  const int coarse = r.fine_upper ? 2 : 3;
  t.log.clear();
  for (const auto& z : grid(2, 0.0, 2.0)) {
    const double ze = z[static_cast<size_t>(e - 1)], zn = z[static_cast<size_t>(n - 1)];
    const int leaf = t.leaf_of(z);
    // The part of the fine side (along e) that holds z: [0, 0.7) or [0.7, 2].
    const double fa = ze >= 0.7 ? 0.7 : 0.0, fb = ze >= 0.7 ? 2.0 : 0.7;
    double want;
    if (leaf == coarse) {
      const double whole = hermite_1d(g, dg, 0.0, 2.0, ze), part = hermite_1d(g, dg, fa, fb, ze);
      const double a = t.lo(leaf, n), b = t.hi(leaf, n), h = (zn - a) / (b - a);
      want = r.fine_upper ? phi0(h) * whole + phi1(h) * part : phi0(h) * part + phi1(h) * whole;
    } else {
      want = hermite_1d(g, dg, t.lo(leaf, e), t.hi(leaf, e), ze);
    }
    EXPECT_NEAR(t.eval(z), want, 1e-13) << "leaf " << leaf << " at " << ::testing::PrintToString(z);
  }
  // The refinement matters here: the unrefined blend differs inside the
  // coarse leaf next to the hanging vertex.
  std::vector<double> z(2);
  z[static_cast<size_t>(e - 1)] = 0.35;
  z[static_cast<size_t>(n - 1)] = r.fine_upper ? 0.9 : 1.1;
  EXPECT_GT(std::fabs(t.eval(z) - hermite_1d(g, dg, 0.0, 2.0, 0.35)), 1e-3);
  EXPECT_TRUE(t.log.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, EdgeRefinement, ::testing::ValuesIn(refined_layouts),
                         [](const auto& info) { return std::string(info.param.name); });

// In three predictors, the slope along a predictor still to be reduced is
// carried with the value weights alone.  For f = u(x_a) v(x_b), a < b, the
// reduction therefore gives Bu Hv + (Hu - Bu) Bv, where H is the 1-D Hermite
// interpolant and B the value-weight blend of the end values.
TEST(InterpolateAt, LaterSlopesAreCarriedWithValueWeights) {
  const auto u = [](double x) { return std::exp(x); };
  const auto du = [](double x) { return std::exp(x); };
  const auto v = [](double x) { return std::sin(2 * x) + 2; };
  const auto dv = [](double x) { return 2 * std::cos(2 * x); };
  const std::vector<double> lo = {-1.0, 0.0, 0.5}, hi = {1.0, 1.5, 2.0};
  const std::pair<int, int> pairs[] = {{1, 2}, {1, 3}, {2, 3}};
  for (const auto& pr : pairs) {
    const int a = pr.first, b = pr.second;
    hand_tree t(3, lo, hi);
    t.fill([&](const std::vector<double>& x, std::vector<double>& g) {
      const double xa = x[static_cast<size_t>(a - 1)], xb = x[static_cast<size_t>(b - 1)];
      std::fill(g.begin(), g.end(), 0.0);
      g[0] = u(xa) * v(xb);
      g[static_cast<size_t>(a)] = du(xa) * v(xb);
      g[static_cast<size_t>(b)] = u(xa) * dv(xb);
    });
    for (const auto& s : grid(3, 0.0, 1.0)) {
      std::vector<double> z(3);
      for (size_t k = 0; k < 3; ++k) z[k] = lo[k] + s[k] * (hi[k] - lo[k]);
      const double la = lo[static_cast<size_t>(a - 1)], ha = hi[static_cast<size_t>(a - 1)];
      const double lb = lo[static_cast<size_t>(b - 1)], hb = hi[static_cast<size_t>(b - 1)];
      const double za = z[static_cast<size_t>(a - 1)], zb = z[static_cast<size_t>(b - 1)];
      const double ga = (za - la) / (ha - la), gb = (zb - lb) / (hb - lb);
      const double hu = hermite_1d(u, du, la, ha, za), bu = phi0(ga) * u(la) + phi1(ga) * u(ha);
      const double hv = hermite_1d(v, dv, lb, hb, zb), bv = phi0(gb) * v(lb) + phi1(gb) * v(hb);
      EXPECT_NEAR(t.eval(z), bu * hv + (hu - bu) * bv, 1e-13)
          << "pair " << a << b << " at " << ::testing::PrintToString(z);
    }
  }
}

// ---------------------------------------------------------------------------
// Point values.

TEST(InterpolateAt, ZeroSlopesGiveTheSmoothStep) {
  hand_tree t(1, {1.0}, {3.0});
  t.value(0, 1) = -2.0;  // A at the lower end
  t.value(0, 2) = 5.0;   // B at the upper end
  for (double h : {0.0, 0.125, 0.25, 0.5, 0.8, 1.0}) {
    const double want = phi0(h) * -2.0 + phi1(h) * 5.0;
    EXPECT_NEAR(t.eval({1.0 + 2.0 * h}), want, 1e-14) << "h = " << h;
  }
  EXPECT_EQ(t.eval({2.0}), 1.5);  // the midpoint is the mean
}

// Every corner of a leaf evaluates to its own value exactly, in one, two and
// three predictors; so do (up to rounding) the hanging vertices of refined
// edges, which lie inside an edge of the leaf they fall in.
TEST(InterpolateAt, VerticesReturnTheirValuesExactly) {
  std::vector<std::pair<std::string, hand_tree>> trees;
  {
    hand_tree t(1, {-1.0}, {2.0});
    const auto c = t.cut(1, 1, 0.3);
    t.cut(c.first, 1, -0.2);
    trees.emplace_back("D1", t);
  }
  for (const refined_layout& r : refined_layouts) trees.emplace_back(r.name, make_refined(r));
  {
    hand_tree t(3, {0.0, 0.0, 0.0}, {1.0, 2.0, 3.0});
    const auto c = t.cut(1, 2, 0.5);
    t.cut(c.second, 3, 1.25);
    trees.emplace_back("D3", t);
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  for (auto& named : trees) {
    hand_tree& t = named.second;
    for (double& v : t.vertex_value) v = u(rng);
    for (int v = 1; v <= t.nv; ++v) {
      std::vector<double> z(static_cast<size_t>(t.d));
      for (int k = 1; k <= t.d; ++k) z[static_cast<size_t>(k - 1)] = t.coord(v, k);
      const int leaf = t.leaf_of(z);
      bool corner = false;
      for (int q = 1; q <= t.nq; ++q) corner = corner || t.corner(q, leaf) == v;
      if (corner) {
        EXPECT_EQ(t.eval(z), t.value(0, v)) << named.first << " vertex " << v;
      } else {
        // A hanging vertex in the middle of the leaf's edge: the edge term
        // gives its value, the other terms cancel up to rounding.
        EXPECT_DOUBLE_EQ(t.eval(z), t.value(0, v)) << named.first << " vertex " << v;
      }
    }
  }
}

// A point on a cut is evaluated in the upper child.  The two children are
// given distinct vertices at the cut (with different values) so that the
// side shows in the result.
TEST(InterpolateAt, PointOnACutGoesToTheUpperChild) {
  hand_tree t(1, {0.0}, {1.0});
  t.cut(1, 1, 0.5);
  const int below = t.corner(2, 2);  // the vertex at 0.5 shared by both children
  t.value(0, below) = 10.0;
  const int above = t.add_vertex({0.5});
  t.corner(1, 3) = above;
  t.value(0, above) = 20.0;
  EXPECT_EQ(t.eval({0.5}), 20.0);
  EXPECT_NEAR(t.eval({0.5 - 1e-12}), 10.0, 1e-9);
}

// Outside the box the cubic is continued: a cubic is still reproduced
// exactly, and 122 is reported once for each predictor that is out of range
// by more than 0.1 % of the leaf's width.
TEST(InterpolateAt, OutsideTheBoxExtendsTheCubicAndReports) {
  struct out_case {
    std::vector<double> z;
    int reports;
  };
  const std::vector<out_case> cases = {
      {{-0.0015, 0.5}, 0},  // coarse leaf [0, 2] x [0, 1]: within 0.1 % of its width
      {{2.0012, 1.5}, 0},   // fine leaf [0.7, 2] x [1, 2]: 0.1 % of 1.3 is 0.0013
      {{2.0014, 1.5}, 1},  {{-0.01, 0.5}, 1}, {{0.5, -0.5}, 1}, {{3.0, 2.5}, 2}, {{-4.0, -4.0}, 2},
  };
  hand_tree t = make_refined(refined_layouts[0]);
  t.fill(separable_cubic_field);
  for (const out_case& c : cases) {
    t.log.clear();
    const double v = t.eval(c.z);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(v, separable_cubic(c.z), 1e-11 * (1 + std::fabs(v))) << ::testing::PrintToString(c.z);
    EXPECT_EQ(t.log.error_count(122), c.reports) << ::testing::PrintToString(c.z);
    EXPECT_EQ(t.log.entries().size(), static_cast<size_t>(c.reports));
  }
}

// ---------------------------------------------------------------------------
// The descent holds at most 19 cells.  A chain of cuts toward the upper end
// of [0, 1] makes a tree of the given depth; a point at the deep end reaches
// depth 19 without a report, and any deeper tree reports 181 once and is
// evaluated in the inner cell at depth 19.

TEST(InterpolateAt, DescentStopsAtNineteenCells) {
  const auto g = [](double x) { return std::exp(2 * x); };
  const auto dg = [](double x) { return 2 * std::exp(2 * x); };
  for (int depth : {18, 19, 20, 21, 40}) {
    hand_tree t(1, {0.0}, {1.0}, 2 * depth + 2);
    int cell = 1, at19 = 0;
    for (int level = 2; level <= depth; ++level) {
      cell = t.cut(cell, 1, 1.0 - std::ldexp(1.0, 1 - level)).second;
      if (level == max_descent_path) at19 = cell;
    }
    if (at19 == 0) at19 = cell;
    t.fill([&](const std::vector<double>& x, std::vector<double>& v) {
      v[0] = g(x[0]);
      v[1] = dg(x[0]);
    });
    const double z = 1.0 - std::ldexp(1.0, -50);
    t.log.clear();
    const double want = hermite_1d(g, dg, t.lo(at19, 1), t.hi(at19, 1), z);
    EXPECT_NEAR(t.eval({z}), want, 1e-12) << "depth " << depth;
    EXPECT_EQ(t.log.error_count(181), depth > max_descent_path ? 1 : 0) << "depth " << depth;
  }
}

// ---------------------------------------------------------------------------
// With one predictor, evaluate_points finds each point's leaf in a table of
// the leaves' intervals instead of descending the tree: every value, and
// every report, is that of interpolate_at at the point alone.  Trees: a
// balanced one, an unbalanced one of 40 leaves (the table's search narrows
// before it counts), one whose lower child is cut at its upper bound (a
// leaf no point reaches) and at a tie, and chains too deep for the descent
// (the table is not used; the descent's reports).

struct line_tree_case {
  const char* name;
  std::function<hand_tree()> make;
};

hand_tree balanced_line_tree() {
  hand_tree t(1, {0.0}, {8.0});
  std::vector<int> cells = {1};
  for (int level = 0; level < 3; ++level) {
    std::vector<int> next;
    for (int c : cells) {
      const auto [lower, upper] = t.cut(c, 1, 0.5 * (t.lo(c, 1) + t.hi(c, 1)));
      next.push_back(lower);
      next.push_back(upper);
    }
    cells = next;
  }
  return t;
}

hand_tree unbalanced_line_tree() {
  hand_tree t(1, {-3.0}, {5.0}, 128);
  std::mt19937 gen(11);
  std::vector<int> leaves = {1};
  while (leaves.size() < 40) {
    const std::size_t pick = gen() % leaves.size();
    const int c = leaves[pick];
    const double f = 0.1 + 0.8 * std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    const auto [lower, upper] = t.cut(c, 1, t.lo(c, 1) + f * (t.hi(c, 1) - t.lo(c, 1)));
    leaves[pick] = lower;
    leaves.push_back(upper);
  }
  return t;
}

// The lower child [0, 2] of the root cut again at `again` (2 or beyond):
// its upper child receives nothing (the root sends 2 and above up), its
// lower child all of [0, 2).
hand_tree line_tree_cut_again(double again) {
  hand_tree t(1, {0.0}, {4.0});
  const int lower = t.cut(1, 1, 2.0).first;
  const int inner = t.cut(lower, 1, again).first;
  t.cut(inner, 1, 1.0);
  return t;
}

// Gives every leaf its own vertex at its left end, with a value of its own,
// so that the leaf a point is evaluated in shows in its value (shared
// vertices give the same value at a cut from either side).
void separate_leaves(hand_tree& t) {
  for (int c = 1; c <= t.nc; ++c) {
    if (t.split_dim[static_cast<size_t>(c - 1)] != 0) continue;
    const int shared = t.corner(1, c);
    const int own = t.add_vertex({t.coord(shared, 1)});
    t.value(0, own) = t.value(0, shared) + 0.01 * c;
    t.value(1, own) = t.value(1, shared) - 0.02 * c;
    t.corner(1, c) = own;
  }
}

hand_tree chain_line_tree(int depth) {
  hand_tree t(1, {0.0}, {1.0}, 2 * depth + 2);
  int cell = 1;
  for (int level = 2; level <= depth; ++level) cell = t.cut(cell, 1, 1.0 - std::ldexp(1.0, 1 - level)).second;
  return t;
}

void PrintTo(const line_tree_case& c, std::ostream* os) { *os << c.name; }

class OnePredictorPoints : public ::testing::TestWithParam<line_tree_case> {};

TEST_P(OnePredictorPoints, EachValueAndReportAsAtThePointAlone) {
  fit_context ctx;
  hand_tree t = GetParam().make();
  t.fill([](const std::vector<double>& x, std::vector<double>& v) {
    v[0] = std::sin(3.0 * x[0]) + 0.1 * x[0] * x[0];
    v[1] = 3.0 * std::cos(3.0 * x[0]) + 0.2 * x[0];
  });
  separate_leaves(t);
  // Random points over and beyond the box, every cut value and its
  // neighbours, the box's ends, far points, infinities and NaN.
  const double lo = t.lo(1, 1), hi = t.hi(1, 1);
  std::vector<double> z;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo));
  for (int i = 0; i < 3000; ++i) z.push_back(u(gen));
  for (int c = 1; c <= t.nc; ++c) {
    if (t.split_dim[static_cast<size_t>(c - 1)] == 0) continue;
    const double cut = t.split_value[static_cast<size_t>(c - 1)];
    for (double v : {cut, std::nextafter(cut, lo - 1.0), std::nextafter(cut, hi + 1.0)}) z.push_back(v);
  }
  const double infinity = std::numeric_limits<double>::infinity();
  for (double v : {lo, hi, lo - 1e300, hi + 1e300, -1e308, 1e308, -infinity, infinity, std::nan("")}) z.push_back(v);
  const int m = static_cast<int>(z.size());

  std::vector<double> one_by_one(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    one_by_one[static_cast<size_t>(i)] = t.eval({z[static_cast<size_t>(i)]});
  }
  const std::vector<diagnostic> alone = t.log.entries();

  std::vector<double> together(static_cast<size_t>(m), -99.0);
  evaluate_points(ctx, t.view(), t.values(), m, mat1<const double>(z.data(), m, 1), vec1<double>(together.data(), m));
  const std::vector<diagnostic> log = ctx.log.entries();
  for (int i = 0; i < m; ++i) {
    const double a = one_by_one[static_cast<size_t>(i)], b = together[static_cast<size_t>(i)];
    // A NaN (the cubic overflowing far out, or z NaN) is followed by
    // evaluate_points towards the infinity it heads for; not compared here.
    if (std::isnan(a)) continue;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "z = " << z[static_cast<size_t>(i)] << ": " << a << " vs " << b;
  }
  ASSERT_EQ(log.size(), alone.size());
  for (std::size_t r = 0; r < log.size(); ++r) {
    EXPECT_EQ(log[r].kind, alone[r].kind);
    EXPECT_EQ(log[r].code, alone[r].code);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, OnePredictorPoints,
                         ::testing::Values(line_tree_case{"balanced", balanced_line_tree},
                                           line_tree_case{"unbalanced_40_leaves", unbalanced_line_tree},
                                           line_tree_case{"cut_at_its_bound", [] { return line_tree_cut_again(2.0); }},
                                           line_tree_case{"cut_beyond_its_bound", [] { return line_tree_cut_again(3.0); }},
                                           line_tree_case{"chain_of_19", [] { return chain_line_tree(19); }},
                                           line_tree_case{"chain_of_25", [] { return chain_line_tree(25); }}),
                         [](const ::testing::TestParamInfo<line_tree_case>& info) {
                           return std::string(info.param.name);
                         });

// With two predictors the search for the neighbour across an edge descends
// again from the far side of a cut; that descent has the same depth limit.
TEST(InterpolateAt, NeighbourDescentIsBounded) {
  hand_tree t(2, {0.0, 0.0}, {2.0, 2.0});
  int cell = t.cut(1, 2, 1.0).second;  // coarse leaf 2 below, a deep chain above
  for (int level = 3; level <= 35; ++level) cell = t.cut(cell, 1, 2.0 - std::ldexp(1.0, 3 - level)).second;
  t.fill(separable_cubic_field);
  struct probe {
    std::vector<double> z;
    int reports;  // the descent that reaches the limit reports once
  };
  const std::vector<probe> probes = {
      {{2.0 - 1e-12, 0.5}, 1},  // coarse leaf: its top neighbour search runs into the chain
      {{1.0, 0.5}, 0},          // the top neighbour search ends in a shallow leaf
      {{2.0 - 1e-12, 1.5}, 1},  // inside the chain: the main descent is cut
  };
  for (const probe& p : probes) {
    t.log.clear();
    const double v = t.eval(p.z);
    EXPECT_NEAR(v, separable_cubic(p.z), 1e-10) << ::testing::PrintToString(p.z);
    EXPECT_EQ(t.log.error_count(181), p.reports) << ::testing::PrintToString(p.z);
  }
}

// The corner table holds at most eight predictors; a call outside 1..8, or
// with a corner count that is not 2^d, touches nothing and has no value.
TEST(InterpolateAt, UnsupportedShapesHaveNoValue) {
  hand_tree t(1, {0.0}, {1.0});
  const std::vector<double> z(9, 0.5);
  const auto call = [&](int d, int nq) {
    const tree_view tree = {d,
                            nq,
                            vec1<const int>(t.split_dim.data(), t.cell_capacity),
                            vec1<const double>(t.split_value.data(), t.cell_capacity),
                            vec1<const int>(t.lower_child.data(), t.cell_capacity),
                            vec1<const int>(t.upper_child.data(), t.cell_capacity),
                            mat1<const int>(t.cell_vertex.data(), 2, t.cell_capacity),
                            mat1<const double>(t.vertex_coord.data(), t.vertex_capacity, 1)};
    diagnostics log;
    return interpolate_at(log, vec1<const double>(z.data(), 9), tree,
                          mat01<const double>(t.vertex_value.data(), 2, t.vertex_capacity));
  };
  EXPECT_TRUE(std::isnan(call(9, 512)));
  EXPECT_TRUE(std::isnan(call(0, 1)));
  EXPECT_TRUE(std::isnan(call(1, 4)));
  EXPECT_FALSE(std::isnan(call(1, 2)));
}

// ---------------------------------------------------------------------------
// The engine entry.

class EvaluateSurface : public ::testing::Test {
 protected:
  fit_context ctx;
  void SetUp() override {
    const int term_degree[2] = {1, 1};
    engine_workspace(ctx, engine_request{2, 10, 0.75, 1, 2, vec1<const int>(term_degree, 2), 0, 0});
  }
  void TearDown() override {
    ctx.vectors.ivec.clear();
    ctx.vectors.rvec.clear();
  }
  // A one-cell tree over [-1, 1] x [0, 3] carrying the separable cubic.
  void lay_out_tree() {
    engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
    const double lo[2] = {-1.0, 0.0}, hi[2] = {1.0, 3.0};
    for (int q = 1; q <= 4; ++q) {
      e.cell_vertex(q, 1) = q;
      std::vector<double> x(2), g(3);
      for (int k = 1; k <= 2; ++k) {
        x[static_cast<size_t>(k - 1)] = ((q - 1) >> (k - 1)) & 1 ? hi[k - 1] : lo[k - 1];
        e.vertex_coord(q, k) = x[static_cast<size_t>(k - 1)];
      }
      separable_cubic_field(x, g);
      for (int t = 0; t <= 2; ++t) e.vertex_value(t, q) = g[static_cast<size_t>(t)];
    }
    e.split_dim(1) = 0;
    ctx.vectors.iv()(islot::cell_count) = 1;
    ctx.vectors.iv()(islot::vertex_count) = 4;
  }
};

TEST_F(EvaluateSurface, EvaluatesTheTreeAtEveryPoint) {
  lay_out_tree();
  ctx.vectors.iv()(islot::engine_state) = state_tree_built;
  // Five points, column-major with leading dimension 5.
  const std::vector<double> z = {-1.0, 0.3, 1.0, -0.6, 0.0, 0.0, 2.9, 3.0, 1.2, 0.5};
  std::vector<double> values(5, -99.0);
  EXPECT_EQ(
      evaluate_surface(ctx, 5, mat1<const double>(z.data(), 5, 2), vec1<double>(values.data(), 5)),
      0);
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(values[static_cast<size_t>(i)],
                separable_cubic({z[static_cast<size_t>(i)], z[static_cast<size_t>(i + 5)]}), 1e-13)
        << "point " << i + 1;
}

TEST_F(EvaluateSurface, WithoutATreeNothingIsEvaluated) {
  lay_out_tree();
  const std::pair<int, int> states[] = {
      {state_direct_fit, 6}, {state_parameters_set, 7}, {174, 7}, {0, 7}, {state_tree_built + 100, 7}};
  for (const auto& s : states) {
    ctx.vectors.iv()(islot::engine_state) = s.first;
    const std::vector<double> z = {0.0, 1.0};
    std::vector<double> values(1, -99.0);
    ctx.log.clear();
    EXPECT_EQ(evaluate_surface(ctx, 1, mat1<const double>(z.data(), 1, 2), vec1<double>(values.data(), 1)),
              s.second)
        << "state " << s.first;
    EXPECT_EQ(values[0], -99.0);
    EXPECT_TRUE(ctx.log.entries().empty());
  }
}

}  // namespace
}  // namespace quarvel
