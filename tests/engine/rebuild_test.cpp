#include "engine/rebuild.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/machine.h"
#include "support/tree_build.h"
#include "engine/context.h"

namespace quarvel {
namespace {

using std::size_t;
using testing::tree_build;

// What the saved tree keeps of a build (the box's two extreme corners and
// every cut), laid out in fresh arrays whose capacities are the claimed
// counts, then rebuilt.
struct restored {
  int d, nq, nc, nv;
  std::vector<double> vertex_coord, split_value;
  std::vector<int> split_dim, cell_vertex, lower, upper;
  diagnostics log;  // the rebuild's reports

  restored(const tree_build& t, int claimed_cells, int claimed_vertices)
      : d(t.d), nq(t.nq), nc(claimed_cells), nv(claimed_vertices) {
    vertex_coord.assign(static_cast<size_t>(nv * d), 0.0);
    split_value.assign(static_cast<size_t>(nc), 0.0);
    split_dim.assign(static_cast<size_t>(nc), 0);
    cell_vertex.assign(static_cast<size_t>(nq * nc), 0);
    lower.assign(static_cast<size_t>(nc), 0);
    upper.assign(static_cast<size_t>(nc), 0);
    for (int k = 1; k <= d && nv >= nq; ++k) {
      vertex_coord[static_cast<size_t>((k - 1) * nv)] = t.vc(1, k);
      vertex_coord[static_cast<size_t>((nq - 1) + (k - 1) * nv)] = t.vc(nq, k);
    }
    for (int p = 1; p <= nc && p <= t.nc; ++p) {
      split_dim[static_cast<size_t>(p - 1)] = t.sd(p);
      split_value[static_cast<size_t>(p - 1)] = t.sv(p);
    }
  }
  void rebuild() {
    engine_views e;
    e.d = d;
    e.nq = nq;
    e.nc = e.cell_capacity = nc;
    e.nv = e.vertex_capacity = nv;
    e.vertex_coord = mat1<double>(vertex_coord.data(), nv, d);
    e.split_dim = vec1<int>(split_dim.data(), nc);
    e.split_value = vec1<double>(split_value.data(), nc);
    e.cell_vertex = mat1<int>(cell_vertex.data(), nq, nc);
    e.upper_child = vec1<int>(upper.data(), nc);
    e.lower_child = vec1<int>(lower.data(), nc);
    const bool replayed = rebuild_tree(log, e);
    EXPECT_EQ(replayed, log.error_count(engine_code::saved_counts_disagree) == 0);
  }
  double vc(int i, int k) const { return vertex_coord[static_cast<size_t>((i - 1) + (k - 1) * nv)]; }
  int cv(int q, int p) const { return cell_vertex[static_cast<size_t>((q - 1) + (p - 1) * nq)]; }
};

// The rebuilt tables equal the build's over the cells and vertices both have.
void expect_same_tree(const tree_build& t, const restored& r) {
  const int cells = std::min(t.nc, r.nc), vertices = std::min(t.nv, r.nv);
  for (int p = 1; p <= cells; ++p) {
    for (int q = 1; q <= t.nq; ++q) ASSERT_EQ(r.cv(q, p), t.cv(q, p)) << "cell " << p << " corner " << q;
    if (t.sd(p) != 0) {
      EXPECT_EQ(r.lower[static_cast<size_t>(p - 1)], t.lo(p)) << "cell " << p;
      EXPECT_EQ(r.upper[static_cast<size_t>(p - 1)], t.up(p)) << "cell " << p;
    } else {
      // A restored leaf has no observations.
      EXPECT_EQ(r.lower[static_cast<size_t>(p - 1)], 0) << "cell " << p;
      EXPECT_EQ(r.upper[static_cast<size_t>(p - 1)], 0) << "cell " << p;
    }
  }
  for (int i = 1; i <= vertices; ++i)
    for (int k = 1; k <= t.d; ++k) ASSERT_EQ(r.vc(i, k), t.vc(i, k)) << "vertex " << i << " coordinate " << k;
}

TEST(RebuildTree, OneCellTree) {
  for (int d = 1; d <= 4; ++d) {
    std::vector<double> x;
    for (int k = 1; k <= d; ++k)
      for (int i = 1; i <= 5; ++i) x.push_back(i * k - 0.5 * k * k);
    tree_build t(d, x);
    t.build(5);
    ASSERT_EQ(t.nc, 1);
    restored r(t, 1, t.nq);
    r.rebuild();
    EXPECT_TRUE(r.log.entries().empty()) << "d " << d;
    expect_same_tree(t, r);
    // The box corners by their bits.
    for (int q = 1; q <= t.nq; ++q)
      for (int k = 1; k <= d; ++k) EXPECT_EQ(r.vc(q, k), ((q - 1) >> (k - 1)) & 1 ? t.vc(t.nq, k) : t.vc(1, k));
  }
}

struct rebuild_case {
  const char* name;
  int d, n, leaf_size, levels, distance_dims;  // levels 0: continuous values
};

class RebuildFromBuild : public ::testing::TestWithParam<rebuild_case> {};

// Build a tree, keep only its box and cuts, rebuild: the corner lists, the
// links of the inner cells and every vertex come back exactly, and no code
// is reported.
TEST_P(RebuildFromBuild, ReproducesTheBuild) {
  const rebuild_case c = GetParam();
  std::mt19937 gen(500 + c.d * 7 + c.n);
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<double> x(static_cast<size_t>(c.n * c.d));
    for (double& v : x)
      v = c.levels > 0 ? std::uniform_int_distribution<int>(0, c.levels - 1)(gen) * 0.25
                       : std::normal_distribution<double>(3.0, 2.0)(gen);
    tree_build t(c.d, x);
    t.build(c.leaf_size, 0.0, c.distance_dims);
    ASSERT_GT(t.nc, 1);
    restored r(t, t.nc, t.nv);
    r.rebuild();
    SCOPED_TRACE(trial);
    EXPECT_TRUE(r.log.entries().empty());
    expect_same_tree(t, r);
  }
}

const rebuild_case rebuild_cases[] = {
    {"d1_continuous", 1, 60, 1, 0, -1},         {"d1_ties", 1, 80, 2, 6, -1},
    {"d2_continuous", 2, 300, 4, 0, -1},        {"d2_ties", 2, 300, 3, 4, -1},
    {"d3_continuous", 3, 250, 5, 0, -1},        {"d3_ties", 3, 250, 2, 3, -1},
    {"d4_continuous", 4, 200, 3, 0, -1},        {"d4_ties", 4, 200, 1, 3, -1},
    {"d3_two_cut_predictors", 3, 200, 4, 0, 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, RebuildFromBuild, ::testing::ValuesIn(rebuild_cases),
                         [](const ::testing::TestParamInfo<rebuild_case>& i) { return std::string(i.param.name); });

// Neighbouring cells cut at the same value share a vertex in the build; the
// rebuild reuses it the same way, so the vertex count matches.
TEST(RebuildTree, SharedVertexAndOnePredictor) {
  {
    tree_build t(2, {1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 4, 6, 6, 0, 4, 2});
    t.build(2);
    ASSERT_EQ(t.nv, 9);
    restored r(t, t.nc, t.nv);
    r.rebuild();
    EXPECT_TRUE(r.log.entries().empty());
    expect_same_tree(t, r);
  }
  {
    tree_build t(1, {7, 3, 10, 1, 5, 9, 2, 8, 4, 6});
    t.build(1);
    ASSERT_EQ(t.nv, 11);
    restored r(t, t.nc, t.nv);
    r.rebuild();
    EXPECT_TRUE(r.log.entries().empty());
    expect_same_tree(t, r);
  }
}

// Saved counts that do not match the cuts: 193 once per count that is off.
// A vertex table too small for the cuts also refuses the vertices that do
// not fit (180, once for each cut that runs short).
TEST(RebuildTree, CountMismatchesAreReported) {
  tree_build t(2, {1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 4, 6, 6, 0, 4, 2});
  t.build(2);
  const struct {
    const char* name;
    int extra_cells, extra_vertices, reports, refusals;
  } cases[] = {
      {"two cells too many", 2, 0, 1, 0},  {"one vertex too many", 0, 1, 1, 0},     {"both too many", 2, 3, 2, 0},
      {"one vertex too few", 0, -1, 1, 1}, {"three vertices too few", 0, -3, 1, 2},
  };
  for (const auto& c : cases) {
    restored r(t, t.nc + c.extra_cells, t.nv + c.extra_vertices);
    r.rebuild();
    EXPECT_EQ(r.log.error_count(193), c.reports) << c.name;
    EXPECT_EQ(r.log.error_count(180), c.refusals) << c.name;
    EXPECT_EQ(static_cast<int>(r.log.entries().size()), c.reports + c.refusals) << c.name;
    if (c.extra_vertices >= 0) expect_same_tree(t, r);
    // Whatever was rebuilt names only vertices that exist.
    for (int p = 1; p <= std::min(t.nc, r.nc); ++p)
      for (int q = 1; q <= r.nq; ++q) {
        EXPECT_GE(r.cv(q, p), 1) << c.name;
        EXPECT_LE(r.cv(q, p), r.nv) << c.name;
      }
  }
}

// Saved trees that are not trees at all: the rebuild stays inside its
// arrays and reports them.
TEST(RebuildTree, DamagedSavedTrees) {
  tree_build t(2, {1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 4, 6, 6, 0, 4, 2});
  t.build(2);
  {
    // Fewer cells than the cuts make: the last cut's children have no room.
    restored r(t, t.nc - 2, t.nv);
    r.rebuild();
    EXPECT_GE(r.log.error_count(193), 1);
    EXPECT_LE(r.log.error_count(193), 2);
  }
  {
    // A cut on a predictor the tree does not have.
    restored r(t, t.nc, t.nv);
    r.split_dim[1] = 3;
    r.rebuild();
    EXPECT_GE(r.log.error_count(193), 1);
  }
  {
    // An inner cell that no cut created (its corner list is empty).
    restored r(t, 3, t.nv);
    r.split_dim = {0, 1, 0};
    r.rebuild();
    // Neither the cells nor the vertices come out as saved.
    EXPECT_EQ(r.log.error_count(193), 2);
    EXPECT_EQ(r.log.entries().size(), 2u);
    EXPECT_EQ(r.cv(1, 2), 0);
  }
  {
    // A vertex table that cannot even hold the box.
    restored r(t, t.nc, t.nq - 1);
    r.rebuild();
    EXPECT_EQ(r.log.error_count(193), 1);
    EXPECT_EQ(r.cell_vertex, std::vector<int>(r.cell_vertex.size(), 0));
  }
}

}  // namespace
}  // namespace quarvel
