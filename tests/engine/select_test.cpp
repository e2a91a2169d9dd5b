#include "engine/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

namespace quarvel {
namespace {

long long run(std::vector<double>& keys, std::vector<int>& perm, int lower, int upper, int k, int stride = 1) {
  return select_smallest(lower, upper, k, stride, vec1<const double>(keys.data(), static_cast<index_t>(keys.size())),
                         vec1<int>(perm.data(), static_cast<index_t>(perm.size())));
}

long long run_budgeted(std::vector<double>& keys, std::vector<int>& perm, int lower, int upper, int k,
                       long long budget) {
  return select_smallest_budgeted(lower, upper, k, 1,
                                  vec1<const double>(keys.data(), static_cast<index_t>(keys.size())),
                                  vec1<int>(perm.data(), static_cast<index_t>(perm.size())), budget);
}

// Checks the selection contract against a sorted copy of the range's keys,
// that the range still holds the same indices and that nothing outside it
// moved.
void expect_contract(const std::vector<double>& keys, const std::vector<int>& before, const std::vector<int>& after,
                     int lower, int upper, int k, int stride = 1) {
  auto key = [&](int idx) { return keys[static_cast<std::size_t>((idx - 1) * stride)]; };
  std::vector<double> sorted;
  for (int p = lower; p <= upper; ++p) sorted.push_back(key(before[p - 1]));
  std::sort(sorted.begin(), sorted.end());
  const double kth = sorted[static_cast<std::size_t>(k - lower)];
  EXPECT_EQ(key(after[k - 1]), kth) << "k " << k << " in " << lower << ".." << upper;
  for (int p = lower; p < k; ++p) EXPECT_LE(key(after[p - 1]), kth) << "position " << p;
  for (int p = k + 1; p <= upper; ++p) EXPECT_GE(key(after[p - 1]), kth) << "position " << p;
  std::vector<int> a(before.begin() + lower - 1, before.begin() + upper),
      b(after.begin() + lower - 1, after.begin() + upper);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b) << "the range no longer holds the same indices";
  for (int p = 1; p < lower; ++p) EXPECT_EQ(after[p - 1], before[p - 1]);
  for (int p = upper + 1; p <= static_cast<int>(before.size()); ++p) EXPECT_EQ(after[p - 1], before[p - 1]);
}

// Small cases traced by hand through the partitioning loop: the exact
// arrangement is part of the result, since the tree build cuts on it.
TEST(SelectSmallest, ArrangementOfHandTracedCases) {
  const struct {
    std::vector<double> keys;
    int k;
    std::vector<int> perm;
  } cases[] = {
      {{3, 1, 2}, 2, {2, 3, 1}},
      {{4, 1, 3, 2, 5}, 5, {1, 2, 3, 4, 5}},  // the maximum already at the end: one round, nothing moves
      {{4, 1, 3, 2, 5}, 1, {2, 4, 3, 1, 5}},
      {{2, 5, 1, 5, 3}, 3, {3, 1, 5, 4, 2}},
  };
  for (const auto& c : cases) {
    std::vector<double> keys = c.keys;
    std::vector<int> perm(keys.size());
    std::iota(perm.begin(), perm.end(), 1);
    run(keys, perm, 1, static_cast<int>(keys.size()), c.k);
    EXPECT_EQ(perm, c.perm) << "k " << c.k;
    EXPECT_EQ(keys, c.keys);
  }
}

// Random keys drawn from few values (many ties), on sub-ranges of a larger
// permutation, for every target position including both ends.
TEST(SelectSmallest, ContractOnTiedRandomKeys) {
  std::mt19937 gen(20240611);
  for (int values : {1, 2, 3, 10, 1000}) {
    for (int n : {1, 2, 3, 7, 16, 61}) {
      std::uniform_int_distribution<int> pick(0, values - 1);
      std::vector<double> keys(static_cast<std::size_t>(n));
      for (double& v : keys) v = pick(gen) * 0.5 - 1.0;
      std::vector<int> start(static_cast<std::size_t>(n));
      std::iota(start.begin(), start.end(), 1);
      std::shuffle(start.begin(), start.end(), gen);
      std::uniform_int_distribution<int> pos(1, n);
      int lower = pos(gen), upper = pos(gen);
      if (lower > upper) std::swap(lower, upper);
      for (int k = lower; k <= upper; ++k) {
        std::vector<int> perm = start;
        run(keys, perm, lower, upper, k);
        expect_contract(keys, start, perm, lower, upper, k);
        // The whole range as well.
        perm = start;
        run(keys, perm, 1, n, k);
        expect_contract(keys, start, perm, 1, n, k);
      }
    }
  }
}

// The linear selection that finishes a loop past its budget, on its own
// (budget -1) and after one round of the loop (budget 0), on the tied keys
// above and on keys that arrive sorted, reversed and organ-pipe shaped.
TEST(SelectSmallest, LinearFinishKeepsTheContract) {
  std::mt19937 gen(7);
  std::vector<std::vector<double>> key_sets;
  for (int values : {1, 2, 3, 10, 1000}) {
    for (int n : {2, 5, 6, 7, 11, 26, 61, 126, 400}) {
      std::uniform_int_distribution<int> pick(0, values - 1);
      std::vector<double> keys(static_cast<std::size_t>(n));
      for (double& v : keys) v = pick(gen);
      key_sets.push_back(keys);
    }
  }
  for (int n : {6, 31, 250}) {
    std::vector<double> up(static_cast<std::size_t>(n)), down(up), pipe(up);
    for (int i = 0; i < n; ++i) {
      up[static_cast<std::size_t>(i)] = i;
      down[static_cast<std::size_t>(i)] = n - i;
      pipe[static_cast<std::size_t>(i)] = std::abs(2 * i - n);
    }
    key_sets.insert(key_sets.end(), {up, down, pipe});
  }
  for (const auto& keys_in : key_sets) {
    std::vector<double> keys = keys_in;
    const int n = static_cast<int>(keys.size());
    std::vector<int> start(static_cast<std::size_t>(n));
    std::iota(start.begin(), start.end(), 1);
    std::shuffle(start.begin(), start.end(), gen);
    for (long long budget : {-1LL, 0LL}) {
      for (int k = 1; k <= n; ++k) {
        std::vector<int> perm = start;
        run_budgeted(keys, perm, 1, n, k, budget);
        expect_contract(keys, start, perm, 1, n, k);
        if (n > 3) {
          perm = start;
          const int lower = 2, upper = n - 1;
          if (k >= lower && k <= upper) {
            run_budgeted(keys, perm, lower, upper, k, budget);
            expect_contract(keys, start, perm, lower, upper, k);
          }
        }
      }
    }
  }
}

// The linear selection's comparisons grow in proportion to the range, also
// on keys that arrive in order and on all-equal keys: at most 2 per position
// to sort the groups of five, 2 to split three ways, over ranges that shrink
// to 1/5 and 7/10 of the last, 40 per position in all.
TEST(SelectSmallest, LinearFinishMakesLinearlyManyComparisons) {
  for (int n : {1000, 10000, 100000}) {
    for (int shape = 0; shape < 3; ++shape) {
      std::vector<double> keys(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) keys[static_cast<std::size_t>(i)] = shape == 0 ? i : shape == 1 ? std::abs(2 * i - n) : 1.0;
      std::vector<int> perm(static_cast<std::size_t>(n));
      std::iota(perm.begin(), perm.end(), 1);
      const long long made = run_budgeted(keys, perm, 1, n, (3 * n) / 4, -1);
      EXPECT_LT(made, 40LL * n) << "n " << n << " shape " << shape;
    }
  }
}

TEST(SelectSmallest, EndsSelectTheMinimumAndMaximum) {
  std::vector<double> keys = {0.5, -3.0, 7.25, 7.25, -3.0, 2.0, 1e300, -1e-300};
  const int n = static_cast<int>(keys.size());
  std::vector<int> perm(keys.size());
  std::iota(perm.begin(), perm.end(), 1);
  run(keys, perm, 1, n, 1);
  EXPECT_EQ(keys[static_cast<std::size_t>(perm[0] - 1)], -3.0);
  std::iota(perm.begin(), perm.end(), 1);
  run(keys, perm, 1, n, n);
  EXPECT_EQ(perm[static_cast<std::size_t>(n - 1)], 7);
}

TEST(SelectSmallest, DegenerateRanges) {
  std::vector<double> keys = {5, 4, 3, 2, 1};
  std::vector<int> perm = {5, 4, 3, 2, 1};
  // lower = upper: nothing changes.
  for (int p = 1; p <= 5; ++p) {
    run(keys, perm, p, p, p);
    EXPECT_EQ(perm, std::vector<int>({5, 4, 3, 2, 1}));
  }
  // A target outside the range leaves the permutation alone.
  run(keys, perm, 2, 4, 1);
  run(keys, perm, 2, 4, 5);
  EXPECT_EQ(perm, std::vector<int>({5, 4, 3, 2, 1}));
}

// All keys equal: the loop ends, and any arrangement of the same indices is
// a valid result.
TEST(SelectSmallest, AllKeysEqual) {
  for (int n : {2, 3, 50, 513}) {
    std::vector<double> keys(static_cast<std::size_t>(n), 4.0);
    std::vector<int> start(static_cast<std::size_t>(n));
    std::iota(start.begin(), start.end(), 1);
    for (int k : {1, (n + 1) / 2, n}) {
      std::vector<int> perm = start;
      run(keys, perm, 1, n, k);
      expect_contract(keys, start, perm, 1, n, k);
    }
  }
}

// With a stride the key of index m is keys(1 + (m - 1) * stride): here the
// second column of a row-major 6 x 2 table.
TEST(SelectSmallest, StridedKeys) {
  std::vector<double> table = {9, 4, 9, 0, 9, 8, 9, 2, 9, 6, 9, 1};
  std::vector<double> second(table.begin() + 1, table.end());
  std::vector<int> start = {1, 2, 3, 4, 5, 6};
  for (int k = 1; k <= 6; ++k) {
    std::vector<int> perm = start;
    run(second, perm, 1, 6, k, 2);
    expect_contract(second, start, perm, 1, 6, k, 2);
  }
}

}  // namespace
}  // namespace quarvel
