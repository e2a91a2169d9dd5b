#include "engine/kdtree_layout.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/machine.h"
#include "engine/context.h"

namespace quarvel {
namespace {

// A hand-built tree: cell 1 is a leaf until cut; every cut appends the two
// children (lower first), as the tree build numbers them.
struct tree {
  std::vector<int> split_dim{0}, lower{0}, upper{0};
  std::vector<double> split_value{0.0};

  int cells() const { return static_cast<int>(split_dim.size()); }
  void cut(int p, int k, double t) {
    const int lo = cells() + 1;
    for (int c = 0; c < 2; ++c) {
      split_dim.push_back(0);
      lower.push_back(0);
      upper.push_back(0);
      split_value.push_back(0.0);
    }
    split_dim[p - 1] = k;
    split_value[p - 1] = t;
    lower[p - 1] = lo;
    upper[p - 1] = lo + 1;
  }
  std::vector<int> find(std::vector<double> z, diagnostics& log, int room = max_found_leaves) const {
    std::vector<int> leaves(static_cast<std::size_t>(room), -7);
    int count = -1;
    const index_t n = cells();
    find_leaves(log, vec1<const double>(z.data(), static_cast<index_t>(z.size())), vec1<int>(leaves.data(), room), count,
                vec1<const int>(split_dim.data(), n), vec1<const double>(split_value.data(), n),
                vec1<const int>(lower.data(), n), vec1<const int>(upper.data(), n));
    EXPECT_GE(count, 0);
    for (int i = count; i < room; ++i) EXPECT_EQ(leaves[static_cast<std::size_t>(i)], -7) << "written past the count";
    leaves.resize(static_cast<std::size_t>(count));
    return leaves;
  }
};

// Unit square cut at x1 = 0.5 (cells 2 | 3), then each half at x2 = 0.5
// (cells 4, 5 and 6, 7); or, with `skew`, the upper half at x2 = 0.3.
tree quadrants(bool skew) {
  tree t;
  t.cut(1, 1, 0.5);
  t.cut(2, 2, 0.5);
  t.cut(3, 2, skew ? 0.3 : 0.5);
  return t;
}

TEST(FindLeaves, PointsInsideOnOneCutAndOnTwoCrossingCuts) {
  fit_context ctx;
  const struct {
    const char* name;
    bool skew;
    std::vector<double> z;
    std::vector<int> leaves;
  } cases[] = {
      {"inside lower-left", false, {0.25, 0.25}, {4}},
      {"inside upper-left", false, {0.25, 0.75}, {5}},
      {"inside lower-right", false, {0.75, 0.25}, {6}},
      {"inside upper-right", false, {0.75, 0.75}, {7}},
      {"box corner", false, {0.0, 1.0}, {5}},
      {"on the first cut", false, {0.5, 0.75}, {5, 7}},
      {"on a second cut", false, {0.75, 0.5}, {6, 7}},
      {"where all cuts meet", false, {0.5, 0.5}, {4, 5, 6, 7}},
      {"crossing, offset cuts", true, {0.5, 0.5}, {4, 5, 7}},
      {"crossing, offset cuts, lower", true, {0.5, 0.3}, {4, 6, 7}},
  };
  for (const auto& c : cases) {
    ctx.log.clear();
    EXPECT_EQ(quadrants(c.skew).find(c.z, ctx.log), c.leaves) << c.name;
    EXPECT_TRUE(ctx.log.entries().empty()) << c.name;
  }
}

TEST(FindLeaves, OneCellTree) {
  fit_context ctx;
  const tree t;
  EXPECT_EQ(t.find({3.0}, ctx.log), std::vector<int>({1}));
  EXPECT_EQ(t.find({-1.0, 2.0, 5.0}, ctx.log), std::vector<int>({1}));
}

// Leaf boxes computed by recursion over the cuts (every leaf's closed box in
// depth-first, lower-first order) against the explicit-stack search, on
// random trees whose cuts and points lie on a coarse grid so that points sit
// on one or several cuts often.
TEST(FindLeaves, MatchesRecursiveSearchOnRandomTrees) {
  fit_context ctx;
  std::mt19937 gen(77);
  for (int d = 1; d <= 4; ++d) {
    for (int trial = 0; trial < 20; ++trial) {
      tree t;
      std::vector<std::vector<double>> lo{std::vector<double>(static_cast<std::size_t>(d), 0.0)};
      std::vector<std::vector<double>> hi{std::vector<double>(static_cast<std::size_t>(d), 8.0)};
      std::uniform_int_distribution<int> dim(1, d);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      for (int p = 1; p <= t.cells() && t.cells() < 120; ++p) {
        if (u(gen) < 0.25) continue;
        const int k = dim(gen);
        const int a = static_cast<int>(lo[static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(k - 1)]);
        const int b = static_cast<int>(hi[static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(k - 1)]);
        if (b - a < 2) continue;
        const double v = std::uniform_int_distribution<int>(a + 1, b - 1)(gen);
        t.cut(p, k, v);
        for (int side = 0; side < 2; ++side) {
          lo.push_back(lo[static_cast<std::size_t>(p - 1)]);
          hi.push_back(hi[static_cast<std::size_t>(p - 1)]);
        }
        hi[hi.size() - 2][static_cast<std::size_t>(k - 1)] = v;
        lo[lo.size() - 1][static_cast<std::size_t>(k - 1)] = v;
      }
      for (int probe = 0; probe < 30; ++probe) {
        std::vector<double> z(static_cast<std::size_t>(d));
        for (double& c : z) c = std::uniform_int_distribution<int>(0, 16)(gen) * 0.5;
        std::vector<int> expected;
        auto visit = [&](auto&& self, int p) -> void {
          for (int k = 0; k < d; ++k)
            if (z[static_cast<std::size_t>(k)] < lo[static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(k)] ||
                z[static_cast<std::size_t>(k)] > hi[static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(k)])
              return;
          if (t.split_dim[static_cast<std::size_t>(p - 1)] == 0) {
            expected.push_back(p);
            return;
          }
          self(self, t.lower[static_cast<std::size_t>(p - 1)]);
          self(self, t.upper[static_cast<std::size_t>(p - 1)]);
        };
        visit(visit, 1);
        ctx.log.clear();
        EXPECT_EQ(t.find(z, ctx.log), expected) << "d " << d << " trial " << trial;
        EXPECT_TRUE(ctx.log.entries().empty());
      }
    }
  }
}

// A chain of `depth` cells all cut at x1 = 0 with the point on every cut:
// each inner cell i pushes its upper child (a leaf) and descends into its
// lower child.  Inner cell i has children 2i (lower) and 2i + 1 (upper).
tree chain(int depth) {
  tree t;
  t.cut(1, 1, 0.0);
  for (int i = 2; i <= depth; ++i) t.cut(2 * (i - 1), 1, 0.0);
  return t;
}

TEST(FindLeaves, PendingCellsAreBounded) {
  fit_context ctx;
  for (int depth : {max_pending_cells, max_pending_cells + 1, max_pending_cells + 7}) {
    ctx.log.clear();
    const std::vector<int> found = chain(depth).find({0.0}, ctx.log);
    // The deepest lower leaf first, then the pushed upper leaves in reverse;
    // pushes past the bound are dropped.
    std::vector<int> expected{2 * depth};
    const int kept = depth < max_pending_cells ? depth : max_pending_cells;
    for (int i = kept; i >= 1; --i) expected.push_back(2 * i + 1);
    EXPECT_EQ(found, expected) << "depth " << depth;
    EXPECT_EQ(ctx.log.error_count(187), depth > max_pending_cells ? 1 : 0) << "depth " << depth;
    EXPECT_EQ(ctx.log.error_count(185), 0);
  }
}

// A complete tree of `levels` levels of cuts, all at x1 = 0 (cell p has
// children 2p and 2p + 1): the point at 0 lies in every one of its
// 2^levels leaves, found left to right.
tree complete(int levels) {
  tree t;
  for (int p = 1; p < (1 << levels); ++p) t.cut(p, 1, 0.0);
  return t;
}

TEST(FindLeaves, FoundLeavesAreBounded) {
  fit_context ctx;
  for (int levels : {8, 9, 10}) {
    ctx.log.clear();
    const std::vector<int> found = complete(levels).find({0.0}, ctx.log);
    const int all = 1 << levels;
    const int kept = all < max_found_leaves ? all : max_found_leaves;
    ASSERT_EQ(static_cast<int>(found.size()), kept) << "levels " << levels;
    for (int i = 0; i < kept; ++i) EXPECT_EQ(found[static_cast<std::size_t>(i)], all + i);
    EXPECT_EQ(ctx.log.error_count(185), all > max_found_leaves ? 1 : 0) << "levels " << levels;
    EXPECT_EQ(ctx.log.error_count(187), 0);
  }
}

// Links that point backwards or past the arrays, and a cut predictor the
// point does not have, are not followed.
TEST(FindLeaves, DamagedLinksAreNotFollowed) {
  fit_context ctx;
  tree t = quadrants(false);
  t.lower[1] = 1;   // cell 2 points back at the root
  t.upper[2] = 99;  // cell 3 points past the arrays
  EXPECT_EQ(t.find({0.25, 0.25}, ctx.log), std::vector<int>());
  EXPECT_EQ(t.find({0.25, 0.75}, ctx.log), std::vector<int>({5}));
  EXPECT_EQ(t.find({0.5, 0.25}, ctx.log), std::vector<int>({6}));
  tree w = quadrants(false);
  w.split_dim[1] = 3;
  EXPECT_EQ(w.find({0.5, 0.75}, ctx.log), std::vector<int>({7}));
}

}  // namespace
}  // namespace quarvel
